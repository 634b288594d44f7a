// A listed file read for its fingerprint on a reader thread: opened through
// the reader's own copy of its folder's handle, never through a link, only a
// regular file read, and always closed again.
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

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

// A watch on the names of the folder, set before its first read, so that a
// name that no event has named since still leads to the file read from it.
int WatchNames(int folder) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(folder);
  if (::inotify_add_watch(watch, self.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    ::close(watch);
    return -1;
  }
  return watch;
}

class PosixFileReader final : public FileReader {
 public:
  explicit PosixFileReader(int fd) : fd_(fd), watch_(WatchNames(fd)) {}
  ~PosixFileReader() override {
    ::close(fd_);
    if (watch_ >= 0) ::close(watch_);
  }
  PosixFileReader(const PosixFileReader&) = delete;
  PosixFileReader& operator=(const PosixFileReader&) = delete;

  void Read(const char* name, const WindowPlan& plan, FileRead& out) const override {
    out.a.assign(plan.size, 0);
    out.b.assign(plan.size, 0);
    out.identity = {};
    out.length = 0;
    out.error = 0;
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
      // The windows' places come from this open's own length.
      const bool shortFile = out.length < plan.longFrom;
      const bool read = ReadAt(fd, shortFile ? plan.shortA : plan.longA, out.a) &&
                        ReadAt(fd, shortFile ? plan.shortB : plan.longB, out.b);
      if (!read) out.error = errno;
      out.outcome = read ? FileRead::Outcome::kRead : FileRead::Outcome::kFailed;
    }
    ::close(fd);
  }

  // Called by the window's thread alone, at each file's turn: the look at
  // the watch's events costs a tenth of the look at the name.
  bool Names(const char* name, const FileIdentity& identity) const override {
    if (Unchanged(name)) return true;
    struct stat st {};
    return ::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true} == identity;
  }

 private:
  bool Unchanged(const char* name) const {
    if (watch_ < 0) return false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(watch_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) lost_ = true;
      if (n <= 0) break;
      for (const char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // Events dropped, or the watch gone: no name is known unchanged.
        if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT)) lost_ = true;
        else if (event->len > 0 && changed_.size() < kMaxChanged) changed_.emplace(event->name);
        else if (event->len > 0) lost_ = true;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return !lost_ && !changed_.contains(name);
  }

  static constexpr std::size_t kMaxChanged = 4096;
  int fd_;
  int watch_;
  mutable bool lost_ = false;
  mutable std::set<std::string, std::less<>> changed_;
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
  return std::make_shared<PosixFileReader>(fd);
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
