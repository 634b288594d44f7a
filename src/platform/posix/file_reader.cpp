// A listed file read for its fingerprint for a reader thread: opened through
// the reader's own copy of its folder's handle, never through a link, only a
// regular file read, and always closed again. The thread's own process
// (posix/reader_process.h) makes every file system request of it.
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/posix/folder_handle.h"
#include "platform/posix/reader_process.h"
#include "platform/read_ahead.h"

namespace platform {

namespace {

std::atomic<std::uint64_t> nextKey{1};

class PosixFileReader final : public FileReader {
 public:
  PosixFileReader(int fd, const FileIdentity& folder) : fd_(fd), folder_(folder), key_(nextKey.fetch_add(1)) {}
  ~PosixFileReader() override { ::close(fd_); }
  PosixFileReader(const PosixFileReader&) = delete;
  PosixFileReader& operator=(const PosixFileReader&) = delete;

  void Read(const char* name, const WindowPlan& plan, FileRead& out) const override {
    posix::ReaderProcess& process = posix::ReaderProcess::OfThisThread();
    // A process gone (killed from outside) is replaced once.
    for (int tries = 0; tries < 2; ++tries)
      if (process.Read(key_, fd_, folder_, name, plan, out)) return;
    Unread(plan, out);
  }

  // A round trip to the process per batch: more files to each.
  std::size_t BatchSize() const override { return posix::ReaderProcess::kBatch; }

  void ReadEach(const char* const* names, std::size_t n, const WindowPlan& plan, FileRead& out,
                Batch& batch) const override {
    bool stopped = false;
    const std::size_t done =
        posix::ReaderProcess::OfThisThread().ReadEach(key_, fd_, folder_, names, n, plan, out, batch, stopped);
    if (stopped) return;
    // The process went (or could not be had): the rest one at a time.
    for (std::size_t i = done; i < n && batch.Begin(i); ++i) {
      Read(names[i], plan, out);
      if (!batch.Took(i, out)) return;
    }
  }

  bool Recheck(const char* name, const FileIdentity& identity, const WindowPlan& plan, FileRead& out) const override {
    posix::ReaderProcess& process = posix::ReaderProcess::OfThisThread();
    bool stands = false;
    for (int tries = 0; tries < 2; ++tries)
      if (process.Recheck(key_, fd_, folder_, name, identity, plan, out, stands)) return stands;
    Unread(plan, out);
    return false;
  }

  bool Names(const char* name, const FileIdentity& identity) const override {
    // Only what the kernel's caches tell without a request to the file
    // system: the name's entry as cached (RESOLVE_CACHED fails where it
    // would be looked up or revalidated) and the attributes as cached.
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED | RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, fd_, name, &how, sizeof how));
    if (fd < 0) return false;
    struct statx st {};
    const bool same = ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &st) == 0 &&
                      S_ISREG(st.stx_mode) &&
                      FileIdentity{static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)),
                                   static_cast<std::uint64_t>(st.stx_ino), true} == identity;
    ::close(fd);
    return same;
  }

 private:
  // No process to read with (the system gives none now): the file fails by
  // itself rather than a thread of the monitor asking the file system.
  static void Unread(const WindowPlan& plan, FileRead& out) {
    out.Reset(plan);
    out.outcome = FileRead::Outcome::kFailed;
    out.error = EAGAIN;
  }

  int fd_;
  FileIdentity folder_;
  std::uint64_t key_;
};

}  // namespace

std::shared_ptr<const FileReader> OpenFileReader(const Folder& folder) {
  // A child of a fork (a test's unprivileged walk) has no reader threads.
  static const bool forks = ::pthread_atfork(nullptr, nullptr, [] { ReadersGone(); }) == 0;
  if (!forks) return nullptr;
  const FolderHandle* handle = folder.Handle();
  if (handle == nullptr || handle->fd < 0) return nullptr;
  const int fd = ::fcntl(handle->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return std::make_shared<PosixFileReader>(fd, handle->identity);
}

void YieldToTheWindow() {
  // The thread's process first, at the window's priority: it sleeps between
  // batches, and a process woken at a low one waits long on a busy machine.
  posix::ReaderProcess::OfThisThread().Prestart();
  // A thread's own nice value (Linux keeps one per thread); a refusal leaves
  // the reader as it is.
  static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 5));
}

void DescribeFolder(const Folder& folder, DetectedFile& out) {
  const FolderHandle* handle = folder.Handle();
  out.folder = handle ? handle->identity : FileIdentity{};
  if (handle == nullptr || !handle->top)
    out.top.clear();
  else if (out.top.native() != *handle->top)
    out.top = *handle->top;
}

}  // namespace platform
