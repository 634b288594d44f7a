// Kernel holds through fanotify permission events. A listener thread answers
// every event at once from the event alone: our own process is allowed,
// every other is denied. It never opens, stats or reads a file, so it cannot
// wait on the monitor; if the monitor dies, the kernel lets waiters through.
#include "platform/posix/holds.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/winfile.h"

namespace platform::holds {

namespace {

// Opens for exec and reads: writes and unlinks raise no event, so they pass.
constexpr std::uint64_t kMask = FAN_OPEN_EXEC_PERM | FAN_ACCESS_PERM;

struct Listener {
  std::mutex mutex;
  int fan = -1;
  int stop = -1;
  std::atomic<bool> active{false};
  std::thread thread;
  pid_t owner = 0;

  ~Listener() {
    if (!thread.joinable()) return;
    // A forked child has the object but not the thread.
    if (::getpid() != owner) {
      thread.detach();
      return;
    }
    const std::uint64_t one = 1;
    (void)::write(stop, &one, sizeof one);
    thread.join();
    ::close(fan);
    ::close(stop);
  }
};

Listener& listener() {
  static Listener l;
  return l;
}

void Answer(int fan, const fanotify_event_metadata& ev, pid_t self) {
  if (ev.mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_ACCESS_PERM)) {
    fanotify_response r{};
    r.fd = ev.fd;
    r.response = ev.pid == self ? FAN_ALLOW : FAN_DENY;
    while (::write(fan, &r, sizeof r) < 0 && errno == EINTR) {
    }
  }
  if (ev.fd >= 0) ::close(ev.fd);
}

void Run(int fan, int stop) {
  const pid_t self = ::getpid();
  alignas(fanotify_event_metadata) char buf[8192];
  for (;;) {
    pollfd fds[2] = {{fan, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    for (;;) {
      ssize_t len = ::read(fan, buf, sizeof buf);
      if (len < 0 && errno == EINTR) continue;
      if (len <= 0) break;
      auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(ev, len); ev = FAN_EVENT_NEXT(ev, len)) {
        if (ev->vers != FANOTIFY_METADATA_VERSION) continue;
        Answer(fan, *ev, self);
      }
    }
  }
}

}  // namespace

void Add(int fd) {
  Listener& l = listener();
  if (!l.active) return;
  (void)::fanotify_mark(l.fan, FAN_MARK_ADD, kMask, fd, nullptr);
}

void Remove(int fd) {
  Listener& l = listener();
  if (!l.active) return;
  (void)::fanotify_mark(l.fan, FAN_MARK_REMOVE, kMask, fd, nullptr);
}

bool Active() { return listener().active; }

}  // namespace platform::holds

namespace platform {

bool StartKernelHolds(std::string* why) {
  using holds::Listener;
  Listener& l = holds::listener();
  std::lock_guard lock(l.mutex);
  if (l.active) return true;
  const int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (fan < 0) {
    if (why) {
      *why = errno == EPERM ? "fanotify needs CAP_SYS_ADMIN"
                            : std::string("fanotify permission events unavailable: ") + std::strerror(errno);
    }
    return false;
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    if (why) *why = std::string("eventfd: ") + std::strerror(errno);
    ::close(fan);
    return false;
  }
  l.fan = fan;
  l.stop = stop;
  l.owner = ::getpid();
  l.thread = std::thread(holds::Run, fan, stop);
  l.active = true;
  return true;
}

}  // namespace platform
