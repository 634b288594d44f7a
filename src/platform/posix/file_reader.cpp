// A listed file read for its fingerprint on a reader thread: opened through
// the reader's own copy of its folder's handle, never through a link, only a
// regular file read, and always closed again.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/content_watch.h"
#include "platform/posix/folder_handle.h"
#include "platform/read_ahead.h"

namespace platform {

namespace {

// Fills `window` from `offset`; bytes past the end stay 0, which is no failure.
bool ReadAt(int fd, std::int64_t offset, std::vector<unsigned char>& window) {
  std::size_t done = 0;
  while (done < window.size()) {
    const ssize_t n = ::pread(fd, window.data() + done, window.size() - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

class PosixFileReader final : public FileReader {
 public:
  PosixFileReader(int fd, const FileIdentity& folder) : fd_(fd), folder_(folder) {}
  ~PosixFileReader() override { ::close(fd_); }
  PosixFileReader(const PosixFileReader&) = delete;
  PosixFileReader& operator=(const PosixFileReader&) = delete;

  void Read(const char* name, const WindowPlan& plan, FileRead& out) const override {
    out.Reset(plan);
    // Non-blocking, so that a FIFO put in the file's place cannot stall the
    // reader; anything but a regular file is closed unread below.
    const int fd = ::openat(fd_, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
      out.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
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
    ::close(fd);
  }

  bool Names(const char* name, const FileIdentity& identity) const override {
    struct stat st {};
    return ::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true} == identity;
  }

 private:
  int fd_;
  FileIdentity folder_;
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
