#include "holdd/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace holdd {

namespace {

// Reads and starts; writes and unlinks raise no event, so they pass.
constexpr std::uint64_t kMask = FAN_ACCESS_PERM | FAN_OPEN_EXEC_PERM;
// Bounds the once-per-(file, process) memory of the listener.
constexpr std::size_t kMaxLogged = 4096;
#ifndef FAN_REPORT_PIDFD
constexpr unsigned kReportPidfd = 0x00000080;
#else
constexpr unsigned kReportPidfd = FAN_REPORT_PIDFD;
#endif
#ifndef FAN_EVENT_INFO_TYPE_PIDFD
constexpr int kInfoPidfd = 4;
#else
constexpr int kInfoPidfd = FAN_EVENT_INFO_TYPE_PIDFD;
#endif
constexpr long kPidfsMagic = 0x50494446;

// Read while the event's process still exists; procfs answers from memory.
void ProcessName(pid_t pid, char (&name)[17]) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  std::snprintf(name, sizeof name, "?");
  const holdproto::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  const ssize_t n = ::read(fd.get(), name, sizeof name - 1);
  if (n <= 0) return;
  name[n] = '\0';
  if (char* end = std::strchr(name, '\n')) *end = '\0';
}

}  // namespace

RefusalLog::RefusalLog() : thread_([this] { Run(); }) {}

RefusalLog::~RefusalLog() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void RefusalLog::Refused(pid_t pid, const char* process, bool exec, const char* file) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || count_ == kSize) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Entry& e = ring_[(head_ + count_) % kSize];
  e.pid = pid;
  e.exec = exec;
  std::snprintf(e.process, sizeof e.process, "%s", process);
  std::snprintf(e.file, sizeof e.file, "%s", file);
  ++count_;
  lock.unlock();
  wake_.notify_one();
}

void RefusalLog::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || count_ > 0; });
    if (count_ == 0 && stop_) return;
    const Entry e = ring_[head_];
    head_ = (head_ + 1) % kSize;
    --count_;
    lock.unlock();
    std::fprintf(stderr, "velmorix-holdd: refused %s of %s to process %d (%s)\n", e.exec ? "start" : "read",
                 e.file, static_cast<int>(e.pid), e.process);
    if (const std::uint64_t n = dropped_.exchange(0); n > 0)
      std::fprintf(stderr, "velmorix-holdd: %llu more refusals not logged (log queue full)\n",
                   static_cast<unsigned long long>(n));
    std::fflush(stderr);
    lock.lock();
  }
}

Listener::~Listener() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    if (::write(stop_.get(), &one, sizeof one) < 0) {
    }  // a full eventfd has the wake-up already
    thread_.join();
  }
  // Closing the group lets every waiting reader through.
  fan_.reset();
  stop_.reset();
  held_.clear();
}

bool Listener::Start(std::string* why) {
  // The queue is unbounded: a permission event that finds a bounded queue
  // full is let through. Its memory is bounded by the readers it blocks.
  // The kernel opens each event's file inside read(); O_NONBLOCK makes an
  // open that would wait for a lease to break fail at once (the kernel then
  // denies that event). The event's pidfd, where the kernel gives one,
  // names the reader's process so that a reused pid cannot pass as a holder.
  constexpr unsigned kFlags =
      FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_MARKS | FAN_UNLIMITED_QUEUE;
  constexpr unsigned kEventFlags = O_RDONLY | O_CLOEXEC | O_LARGEFILE | O_NONBLOCK;
  fan_.reset(::fanotify_init(kFlags | kReportPidfd, kEventFlags));
  if (!fan_ && errno == EINVAL) fan_.reset(::fanotify_init(kFlags, kEventFlags));
  if (!fan_) {
    // The kernel's own word first: a system call filter refuses with EPERM
    // too, so the capability is not the only cause.
    const int e = errno;
    *why = std::string("the kernel gives no fanotify group: ") + std::strerror(e) +
           (e == EPERM                   ? " (no CAP_SYS_ADMIN, or a system call filter)"
            : e == EINVAL || e == ENOSYS ? " (kernel without fanotify permission events)"
                                         : "");
    noGroup_ = *why;
    return false;
  }
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!stop_) {
    *why = std::string("eventfd: ") + std::strerror(errno);
    // A group nobody answers would stall every reader of a marked file.
    fan_.reset();
    noGroup_ = *why;
    return false;
  }
  self_ = ::getpid();
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool Listener::Add(int fd, FileKey key, pid_t pid, int holderPidfd, std::string* why) {
  if (!fan_) {  // no group: every hold is refused with its reason
    *why = noGroup_.empty() ? "the service has no fanotify group" : noGroup_;
    return false;
  }
  Holder holder{pid, holderPidfd, 0};
  struct stat pst {};
  struct statfs pfs {};
  if (holderPidfd >= 0 && ::fstatfs(holderPidfd, &pfs) == 0 && pfs.f_type == kPidfsMagic &&
      ::fstat(holderPidfd, &pst) == 0)
    holder.pidIno = static_cast<std::uint64_t>(pst.st_ino);
  {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(key);
    if (it != held_.end()) {
      it->second.holders.push_back(holder);
      return true;
    }
  }
  Held h;
  h.fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!h.fd) {
    *why = std::string("the service cannot keep the file: ") + std::strerror(errno);
    return false;
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", h.fd.get());
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  h.name = n > 0 ? std::string(target, static_cast<std::size_t>(n))
                 : "inode " + std::to_string(key.ino) + " of device " + std::to_string(key.dev);
  h.holders.push_back(holder);
  const int markFd = h.fd.get();
  {
    // In the table before the mark: every event of a marked inode finds it.
    std::lock_guard lock(mutex_);
    held_.emplace(key, std::move(h));
  }
  if (::fanotify_mark(fan_.get(), FAN_MARK_ADD, kMask, markFd, nullptr) != 0) {
    *why = std::string("the kernel refused the mark: ") + std::strerror(errno);
    std::lock_guard lock(mutex_);
    const auto it = held_.find(key);
    // Once: the clients hear it with every hold.
    if (!markRefusalLogged_ && it != held_.end()) {
      markRefusalLogged_ = true;
      std::fprintf(stderr, "velmorix-holdd: %s (%s); such holds are refused\n", why->c_str(),
                   it->second.name.c_str());
    }
    if (it != held_.end()) held_.erase(it);  // closes markFd
    return false;
  }
  return true;
}

void Listener::Remove(FileKey key, pid_t holder) {
  int markFd = -1;
  holdproto::UniqueFd closing;  // closed once out of the table, outside the lock
  {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(key);
    if (it == held_.end()) return;
    auto& hs = it->second.holders;
    if (const auto h = std::find_if(hs.begin(), hs.end(), [&](const Holder& x) { return x.pid == holder; });
        h != hs.end())
      hs.erase(h);
    if (!hs.empty()) return;
    markFd = it->second.fd.get();
  }
  // The mark goes before the table entry, so that no event of a marked inode
  // misses it.
  (void)::fanotify_mark(fan_.get(), FAN_MARK_REMOVE, kMask, markFd, nullptr);
  {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(key);
    // A new holder may have come between the two steps: mark it again.
    if (it != held_.end() && !it->second.holders.empty()) {
      (void)::fanotify_mark(fan_.get(), FAN_MARK_ADD, kMask, markFd, nullptr);
      return;
    }
    if (it != held_.end()) {
      closing = std::move(it->second.fd);
      held_.erase(it);
    }
  }
}

bool Listener::IsHolder(const Holder& h, pid_t pid, int eventPidfd) {
  if (h.pid != pid || h.pidfd < 0) return false;
  // The same process for certain: both pidfds name one struct pid.
  if (eventPidfd >= 0 && h.pidIno != 0) {
    struct stat st {};
    return ::fstat(eventPidfd, &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == h.pidIno;
  }
  // Else the number: while the holder has not ended, no other process can
  // have its pid.
  pollfd p{h.pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void Listener::Answer(int fd, std::uint64_t mask, pid_t pid, int eventPidfd) {
  bool allow = pid == self_;
  char name[240] = "";
  FileKey key{};
  struct stat st {};
  const bool known = fd >= 0 && ::fstat(fd, &st) == 0;
  if (known) key = {st.st_dev, st.st_ino};
  if (!allow) {
    std::lock_guard lock(mutex_);
    if (!known) {
      allow = false;
    } else if (const auto it = held_.find(key); it == held_.end()) {
      allow = true;  // released since the event was raised
    } else {
      const auto& hs = it->second.holders;
      allow =
          std::any_of(hs.begin(), hs.end(), [&](const Holder& h) { return IsHolder(h, pid, eventPidfd); });
      if (!allow) std::snprintf(name, sizeof name, "%s", it->second.name.c_str());
    }
  }
  fanotify_response r{};
  r.fd = fd;
  r.response = allow ? FAN_ALLOW : FAN_DENY;
  while (::write(fan_.get(), &r, sizeof r) < 0 && errno == EINTR) {
  }
  if (allow || !known) return;
  if (logged_.size() >= kMaxLogged) logged_.clear();
  if (!logged_.emplace(key, pid).second) return;
  char process[17];
  ProcessName(pid, process);
  log_.Refused(pid, process, (mask & FAN_OPEN_EXEC_PERM) != 0, name);
}

void Listener::Run() {
  // Each event in the buffer is an open descriptor (two with its pidfd):
  // kept small so that a batch never runs the service out of them.
  alignas(fanotify_event_metadata) char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fan_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    for (;;) {
      const ssize_t len = ::read(fan_.get(), buf, sizeof buf);
      if (len < 0 && errno == EINTR) continue;
      // EAGAIN ends the batch (and is what an open that would have waited
      // for a lease gives); any other failure (the kernel could not open an
      // event's file) is not fatal: the kernel denied that event, and the
      // next poll goes on.
      if (len <= 0) break;
      auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
      ssize_t left = len;
      for (; FAN_EVENT_OK(ev, left); ev = FAN_EVENT_NEXT(ev, left)) {
        if (ev->vers != FANOTIFY_METADATA_VERSION) continue;
        int pidfd = -1;
        for (std::uint32_t at = ev->metadata_len; at + sizeof(fanotify_event_info_header) <= ev->event_len;) {
          fanotify_event_info_header h;
          std::memcpy(&h, reinterpret_cast<const char*>(ev) + at, sizeof h);
          if (h.len < sizeof h || at + h.len > ev->event_len) break;
          if (h.info_type == kInfoPidfd && h.len >= sizeof h + sizeof(int))
            std::memcpy(&pidfd, reinterpret_cast<const char*>(ev) + at + sizeof h, sizeof pidfd);
          at += h.len;
        }
        if (ev->mask & (FAN_ACCESS_PERM | FAN_OPEN_EXEC_PERM | FAN_OPEN_PERM))
          Answer(ev->fd, ev->mask, ev->pid, pidfd);
        // Both closed here, the event's file first.
        const holdproto::UniqueFd eventPidfd(pidfd);
        const holdproto::UniqueFd eventFile(ev->fd);
      }
    }
  }
}

}  // namespace holdd
