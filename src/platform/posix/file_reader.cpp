// A listed file read for its fingerprint for a reader thread: opened through
// the reader's own copy of its folder's handle, never through a link, only a
// regular file read, and always closed again. On a file system that may stop
// answering (network, FUSE) the thread's own process (posix/reader_process.h)
// makes every file system request of it; on a local one the thread reads
// itself, without the process's round trips.
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/posix/content_watch.h"
#include "platform/posix/folder_handle.h"
#include "platform/posix/reader_process.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uring_reader.h"
#include "platform/read_ahead.h"

namespace platform {

namespace posix {

namespace {
std::atomic<bool> forced{false};
std::atomic<bool> wanted{false};
}  // namespace

void ForceReaderProcesses(bool on) { forced.store(on); }
bool ReaderProcessesWanted() { return wanted.load(); }

bool MayStopAnswering(int folder) {
  struct statfs st {};
  const bool known = ::fstatfs(folder, &st) == 0;
  return MayStopAnswering(known, known ? static_cast<unsigned long>(st.f_type) : 0);
}

bool MayStopAnswering(bool known, unsigned long type) {
  if (forced.load()) return true;
  // A file system that cannot be told is taken as one that may not answer.
  if (!known) return true;
  switch (type & 0xFFFFFFFFUL) {
    case 0x65735546UL:  // FUSE, fuseblk
    case 0x6969UL:      // NFS
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x517BUL:      // SMB
    case 0x01021997UL:  // 9p
    case 0x00C36400UL:  // Ceph
    case 0x5346414FUL:  // AFS
    case 0x6B414653UL:  // kAFS
    case 0x73757245UL:  // Coda
      return true;
    default:
      return false;
  }
}

}  // namespace posix

namespace {

std::atomic<std::uint64_t> nextKey{1};

// Fills `window` from `offset`; bytes past the end stay 0, which is no failure.
bool ReadAt(int fd, std::int64_t offset, std::vector<unsigned char>& window) {
  std::size_t done = 0;
  while (done < window.size()) {
    const ssize_t n = ::pread(fd, window.data() + done, window.size() - done,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A folder on a local file system, read by the reader thread itself.
class LocalFileReader final : public FileReader {
 public:
  LocalFileReader(int fd, const FileIdentity& folder) : fd_(fd), folder_(folder) {}
  LocalFileReader(const LocalFileReader&) = delete;
  LocalFileReader& operator=(const LocalFileReader&) = delete;

  void Read(const char* name, const WindowPlan& plan, FileRead& out) const override {
    out.Reset(plan);
    // Non-blocking, so that a FIFO put in the file's place cannot stall the
    // reader; anything but a regular file is closed unread below.
    const posix::UniqueFd file(
        ::openat(fd_.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const int fd = file.get();
    if (fd < 0) {
      out.error = errno;
      out.outcome = FileRead::Outcome::kFailed;
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      out.error = errno;
      out.outcome = FileRead::Outcome::kFailed;
    } else if (!S_ISREG(st.st_mode)) {
      out.outcome = FileRead::Outcome::kNotRegular;
    } else {
      out.identity =
          FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
      out.length = static_cast<std::int64_t>(st.st_size);
      // Its other names may lie outside the watched folders: watched on the
      // file itself, before its read, so that no later write slips past.
      if (st.st_nlink > 1) posix::LinkedFileRead(fd, folder_, name);
      // The windows' places come from this open's own length.
      const bool shortFile = out.length < plan.longFrom;
      const bool read = ReadAt(fd, shortFile ? plan.shortA : plan.longA, out.a) &&
                        ReadAt(fd, shortFile ? plan.shortB : plan.longB, out.b);
      if (!read) out.error = errno;
      out.outcome = read ? FileRead::Outcome::kRead : FileRead::Outcome::kFailed;
    }
  }

  // Through the thread's ring, a batch at once, where the kernel gives one.
  std::size_t BatchSize() const override { return posix::UringReady() ? 8 : 4; }

  void ReadEach(const char* const* names, std::size_t n, const WindowPlan& plan, FileRead& out,
                Batch& batch) const override {
    if (posix::UringReadEach(fd_.get(), folder_, names, n, plan, out, batch)) return;
    FileReader::ReadEach(names, n, plan, out, batch);
  }

  bool Names(const char* name, const FileIdentity& identity) const override {
    struct stat st {};
    return ::fstatat(fd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true} ==
               identity;
  }

 private:
  posix::UniqueFd fd_;
  FileIdentity folder_;
};

// A folder on a file system that may stop answering: read by the reader
// thread's own process.
class PosixFileReader final : public FileReader {
 public:
  PosixFileReader(int fd, const FileIdentity& folder)
      : fd_(fd), folder_(folder), key_(nextKey.fetch_add(1)) {}
  PosixFileReader(const PosixFileReader&) = delete;
  PosixFileReader& operator=(const PosixFileReader&) = delete;

  void Read(const char* name, const WindowPlan& plan, FileRead& out) const override {
    posix::ReaderProcess& process = posix::ReaderProcess::OfThisThread();
    // A process gone (killed from outside) is replaced once.
    for (int tries = 0; tries < 2; ++tries)
      if (process.Read(key_, fd_.get(), folder_, name, plan, out)) return;
    Unread(plan, out);
  }

  // A round trip to the process per batch: more files to each.
  std::size_t BatchSize() const override { return posix::ReaderProcess::kBatch; }

  void ReadEach(const char* const* names, std::size_t n, const WindowPlan& plan, FileRead& out,
                Batch& batch) const override {
    bool stopped = false;
    const std::size_t done = posix::ReaderProcess::OfThisThread().ReadEach(key_, fd_.get(), folder_, names, n,
                                                                           plan, out, batch, stopped);
    if (stopped) return;
    // The process went (or could not be had): the rest one at a time.
    for (std::size_t i = done; i < n && batch.Begin(i); ++i) {
      Read(names[i], plan, out);
      if (!batch.Took(i, out)) return;
    }
  }

  bool Recheck(const char* name, const FileIdentity& identity, const WindowPlan& plan,
               FileRead& out) const override {
    posix::ReaderProcess& process = posix::ReaderProcess::OfThisThread();
    bool stands = false;
    for (int tries = 0; tries < 2; ++tries)
      if (process.Recheck(key_, fd_.get(), folder_, name, identity, plan, out, stands)) return stands;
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
    const posix::UniqueFd path(static_cast<int>(::syscall(SYS_openat2, fd_.get(), name, &how, sizeof how)));
    const int fd = path.get();
    if (fd < 0) return false;
    struct statx st {};
    const bool same = ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &st) == 0 &&
                      S_ISREG(st.stx_mode) &&
                      FileIdentity{static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)),
                                   static_cast<std::uint64_t>(st.stx_ino), true} == identity;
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

  posix::UniqueFd fd_;
  FileIdentity folder_;
  std::uint64_t key_;
};

}  // namespace

bool WatchForks() {
  // A child of a fork (a test's unprivileged walk) has no reader threads.
  static const bool forks = ::pthread_atfork(nullptr, nullptr, [] { ReadersGone(); }) == 0;
  return forks;
}

std::shared_ptr<const FileReader> OpenFileReader(const Folder& folder) {
  const FolderHandle* handle = folder.Handle();
  if (handle == nullptr || handle->fd < 0) return nullptr;
  const int fd = ::fcntl(handle->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // Once per listing, from the folder's own file system as its open told it.
  if (!handle->mayStop && !posix::forced.load())
    return std::make_shared<LocalFileReader>(fd, handle->identity);
  posix::wanted.store(true);
  return std::make_shared<PosixFileReader>(fd, handle->identity);
}

std::size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max(std::thread::hardware_concurrency(), 1U);
}

std::int64_t ThreadWaits() {
  rusage use{};
  if (::getrusage(RUSAGE_THREAD, &use) != 0) return -1;
  return use.ru_nvcsw;
}

void YieldToTheWindow() {
  // The thread's process first (where any folder needs one yet), at the
  // window's priority: it sleeps between batches, and a process woken at a
  // low one waits long on a busy machine.
  if (posix::ReaderProcessesWanted()) posix::ReaderProcess::OfThisThread().Prestart();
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
