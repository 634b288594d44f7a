// The signature file's folder watched by inotify for the file's own name:
// renamed into place (IN_MOVED_TO) or written and closed (IN_CLOSE_WRITE).
// A thread of its own waits and reads, so that no file system ever holds
// the window's thread; the window's thread only takes what it read.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "platform/codepage.h"
#include "platform/failure.h"
#include "platform/posix/unique_fd.h"
#include "platform/signature_watch.h"

namespace platform {

namespace {

using posix::UniqueFd;

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// The whole file, read to its end whatever its length said; nothing is
// created, and a FIFO or device in its place is not waited on.
SignatureFileRead ReadWhole(const std::filesystem::path& path) {
  SignatureFileRead out;
  try {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
      out.failure = Reason("cannot open it");
      return out;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      out.failure = Reason("cannot read it");
      return out;
    }
    if (!S_ISREG(st.st_mode)) {
      out.failure = "it is not a regular file";
      return out;
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.failure = Reason("cannot read it");
        return out;
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    out.bytes = std::move(bytes);
    out.read = true;
  } catch (const std::bad_alloc&) {
    out = SignatureFileRead{};
    out.failure = "out of memory";
  }
  return out;
}

class InotifySignatureWatch final : public SignatureWatch {
 public:
  explicit InotifySignatureWatch(const std::filesystem::path& path)
      : shared_(std::make_shared<SignatureMailbox>()) {
    UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify) Fail(Reason("no inotify instance"));
    const std::filesystem::path folder = path.parent_path();
    if (::inotify_add_watch(inotify.get(), folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0)
      Fail(Reason("cannot watch " + PathToDisplay(folder)));
    stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!stop_) Fail(Reason("no eventfd"));
    UniqueFd stop(::dup(stop_.get()));
    if (!stop) Fail(Reason("no descriptor"));
    std::thread(Run, shared_, std::move(inotify), std::move(stop), path).detach();
  }
  // The thread ends at its next wake; a read under way finishes first,
  // on the thread alone.
  ~InotifySignatureWatch() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
  }
  InotifySignatureWatch(const InotifySignatureWatch&) = delete;
  InotifySignatureWatch& operator=(const InotifySignatureWatch&) = delete;

  bool Take(SignatureFileRead& file) override { return shared_->Take(file); }

 private:
  // True when an event of the drained queue names the file.
  static bool Drain(int inotify, const std::string& name) {
    bool named = false;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(inotify, buffer, sizeof buffer);
      if (n <= 0) return named;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_Q_OVERFLOW) != 0) named = true;  // lost events: it may have been
        if (event->len > 0 && name == event->name) named = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  static void Run(std::shared_ptr<SignatureMailbox> shared, UniqueFd inotify, UniqueFd stop,
                  std::filesystem::path path) {
    const std::string name = path.filename().native();
    for (;;) {
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (!Drain(inotify.get(), name)) continue;
      shared->Put(ReadWhole(path));
    }
  }

  std::shared_ptr<SignatureMailbox> shared_;
  UniqueFd stop_;
};

}  // namespace

std::unique_ptr<SignatureWatch> NativeSignatureWatch(const std::filesystem::path& path) {
  try {
    return std::make_unique<InotifySignatureWatch>(path);
  } catch (const std::exception& e) {
    return NoSignatureWatch(e);
  }
}

}  // namespace platform
