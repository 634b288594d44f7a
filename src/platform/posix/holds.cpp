// The client of the hold service. Each hold and each release is one request
// and one answer on a SOCK_SEQPACKET socket. A dup of every held descriptor
// is kept, so that when the service comes (back) the holds can be passed
// again: a small thread notices a broken connection and reconnects, with
// waits that back off (backoff.h), and a new file to hold tries at once.
// While holds cannot be had the client says so on standard error once, and
// once again when they are back.
#include "platform/posix/holds.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "holdd/protocol.h"
#include "platform/codepage.h"
#include "platform/posix/backoff.h"
#include "platform/utf8.h"
#include "platform/kernel_holds.h"

namespace platform::holds {

namespace {

// The service answers from memory; this only bounds a service that hangs.
constexpr int kAnswerPatienceMs = 5000;

using Clock = Backoff::Clock;
using Key = std::pair<dev_t, ino_t>;

// Why holds cannot be had just now, as the user is told.
enum class Problem { Unknown, None, Down, Refused };

struct Entry {
  int fd = -1;  // a dup to pass again; -1 once the service's policy refused it
  HoldState state = HoldState::Waiting;
  std::string reason;
};

struct Client {
  std::mutex mutex;
  bool started = false;
  bool stopping = false;
  pid_t owner = 0;
  std::string path;
  int sock = -1;
  bool broken = false;  // shut down; the watch thread closes and reconnects
  bool proved = false;  // the connection has answered, or lasted a window
  Clock::time_point connectedAt{};
  int wake = -1;
  std::uint32_t seq = 0;
  std::map<Key, Entry> held;
  Backoff backoff;
  Problem problem = Problem::Unknown;
  std::string problemWhy;
  std::function<void()> onChange;
  std::thread watch;
};

// Never destroyed: the file layer may release holds during exit.
Client& client() {
  static Client* c = new Client;
  return *c;
}

bool KeyOf(int fd, Key* key) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  *key = {st.st_dev, st.st_ino};
  return true;
}

std::string NameOf(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("a file");
}

// The service holds only what is passed open for reading; a handle opened
// for writing alone is opened again, for reading, through its own link.
int ReadableCopy(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  if ((flags & O_ACCMODE) != O_WRONLY) return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return ::open(link, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// Never blocks: a socket whose queue is full counts as not answering.
int Connect(const std::string& path, std::string* why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    if (why) *why = "socket path too long: " + path;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (why) *why = "the hold service does not answer at " + path + " (" + std::strerror(errno) + ")";
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Only the watch thread closes the socket, since it polls it; anyone else
// shuts it down, which wakes that poll.
void Break(Client& c) {
  if (c.sock >= 0 && !c.broken) ::shutdown(c.sock, SHUT_RDWR);
  c.broken = true;
}

void Wake(Client& c) {
  const std::uint64_t one = 1;
  if (::write(c.wake, &one, sizeof one) < 0) {}  // a full eventfd has the wake-up already
}

// One line when holds stop being had, one when they are back. Mutex held.
void Report(Client& c, Problem p, const std::string& why) {
  const Problem was = c.problem;
  if (p == was && (p != Problem::Refused || why == c.problemWhy)) return;
  c.problem = p;
  c.problemWhy = why;
  if (p == Problem::Down) {
    std::fprintf(stderr,
                 "velmorix: held files stay readable to other programs (%s); start the hold service "
                 "velmorix-holdd (systemctl start velmorix-holdd.socket, or as root: velmorix-holdd --socket PATH "
                 "and VELMORIX_HOLDD_SOCKET=PATH for the monitor)\n",
                 why.c_str());
  } else if (p == Problem::Refused) {
    std::fprintf(stderr,
                 "velmorix: held files stay readable to other programs (the hold service answers: %s); "
                 "see journalctl -u velmorix-holdd\n",
                 why.c_str());
  } else if (p == Problem::None && was != Problem::Unknown) {
    std::fprintf(stderr, "velmorix: holds are back: the hold service at %s refuses held files to other programs\n",
                 c.path.c_str());
  }
}

// One request and its answer; nullopt (and the connection closed) when the
// service is gone or answers out of turn. Called with the mutex held.
std::optional<holdd::Answer> RoundTrip(Client& c, holdd::Op op, int fd) {
  if (c.sock < 0 || c.broken) return std::nullopt;
  const holdd::Request r{op, ++c.seq};
  if (!holdd::SendRequest(c.sock, r, fd)) {
    Break(c);
    return std::nullopt;
  }
  pollfd p{c.sock, POLLIN, 0};
  int ready;
  do ready = ::poll(&p, 1, kAnswerPatienceMs);
  while (ready < 0 && errno == EINTR);
  char buf[holdd::kMaxAnswer + 1];
  const ssize_t n = ready == 1 ? ::recv(c.sock, buf, sizeof buf, MSG_DONTWAIT) : -1;
  auto a = n > 0 ? holdd::ParseAnswer(buf, static_cast<std::size_t>(n)) : std::nullopt;
  if (!a || a->seq != r.seq || a->op != op) {
    Break(c);
    return std::nullopt;
  }
  if (!c.proved) {
    c.proved = true;
    c.backoff.Proved();
  }
  return a;
}

// Passes one kept file; what the answer says goes into its entry. Mutex held.
void Pass(Client& c, Entry& e) {
  const auto a = RoundTrip(c, holdd::Op::Hold, e.fd);
  if (!a) {
    e.state = HoldState::Waiting;
    e.reason = c.problemWhy;
  } else if (a->status == holdd::Status::Ok) {
    e.state = HoldState::Held;
    e.reason.clear();
    Report(c, Problem::None, {});
  } else if (a->status == holdd::Status::Failed) {
    // The kernel's refusal may pass (the service restarted with its group):
    // the file is kept, to be passed again on the next connection.
    e.state = HoldState::KernelRefused;
    e.reason = a->reason;
    Report(c, Problem::Refused, a->reason);
  } else {
    std::fprintf(stderr, "velmorix: %s stays readable to other programs: %s\n",
                 PathToDisplay(NameOf(e.fd)).c_str(), DisplayText(a->reason).c_str());
    e.state = HoldState::ServiceRefused;
    e.reason = a->reason;
    ::close(e.fd);
    e.fd = -1;
  }
}

// Passes every kept file again on a fresh connection. Mutex held.
void Replay(Client& c) {
  for (auto& [key, e] : c.held) {
    if (c.broken) break;
    if (e.fd >= 0) Pass(c, e);
  }
}

// Tries a connection now; the caller checked the back-off. Mutex held.
void TryConnect(Client& c, Clock::time_point now) {
  std::string why;
  const int sock = Connect(c.path, &why);
  c.backoff.Tried(now, sock >= 0);
  if (sock < 0) {
    c.backoff.Failed(now);
    Report(c, Problem::Down, why);
    return;
  }
  c.sock = sock;
  c.broken = false;
  c.proved = false;
  c.connectedAt = now;
  if (c.problem == Problem::Down || c.problem == Problem::Unknown) Report(c, Problem::None, {});
  Replay(c);
}

void Lost(Client& c, Clock::time_point now) {
  ::close(c.sock);
  c.sock = -1;
  c.backoff.Failed(now);  // a lost connection counts as a failed try
  for (auto& [key, e] : c.held) {
    if (e.fd < 0) continue;
    e.state = HoldState::Waiting;
    e.reason = "the connection to the hold service was lost";
  }
}

void Notify(Client& c) {
  std::function<void()> f;
  {
    std::lock_guard lock(c.mutex);
    f = c.onChange;
  }
  if (f) f();
}

int MsUntil(Clock::time_point now, Clock::time_point t) {
  if (t <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

void Watch(Client& c) {
  for (;;) {
    int sock = -1, timeout = -1;
    bool changed = false;
    {
      std::lock_guard lock(c.mutex);
      if (c.stopping) return;
      const Clock::time_point now = Clock::now();
      if (c.sock >= 0 && c.broken) {
        Lost(c, now);
        changed = true;
      }
      if (c.sock >= 0 && !c.proved && now - c.connectedAt >= Backoff::kWindow) {
        c.proved = true;
        c.backoff.Proved();
      }
      if (c.sock < 0 && now >= c.backoff.Next()) {
        TryConnect(c, now);
        changed = true;
      }
      if (c.sock < 0) {
        timeout = MsUntil(now, c.backoff.Next());
      } else {
        sock = c.sock;
        if (!c.proved) timeout = MsUntil(now, c.connectedAt + Backoff::kWindow);
      }
    }
    if (changed) Notify(c);
    // Only a hang-up is asked for: the answers belong to the caller's round trip.
    pollfd p[2] = {{c.wake, POLLIN, 0}, {sock, 0, 0}};
    int n;
    do n = ::poll(p, sock >= 0 ? 2 : 1, timeout);
    while (n < 0 && errno == EINTR);
    if (p[0].revents) {
      std::uint64_t v;
      if (::read(c.wake, &v, sizeof v) < 0) {}  // non-blocking: nothing to take is fine
    }
    if (sock >= 0 && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      std::lock_guard lock(c.mutex);
      if (c.sock == sock) Break(c);
    }
  }
}

void AtExit() {
  Client& c = client();
  // A forked child that exits must leave its parent's holds alone: the
  // socket is shared with the parent until exec.
  if (!c.started || ::getpid() != c.owner) return;
  {
    std::lock_guard lock(c.mutex);
    c.stopping = true;
    c.onChange = nullptr;
  }
  Wake(c);
  if (c.watch.joinable()) c.watch.join();
  std::lock_guard lock(c.mutex);
  // Ends the connection even where a child without exec still has it.
  Break(c);
  if (c.sock >= 0) ::close(c.sock);
  c.sock = -1;
}

}  // namespace

void Add(int fd) {
  Client& c = client();
  if (!c.started || ::getpid() != c.owner) return;
  {
    std::lock_guard lock(c.mutex);
    Key key;
    if (!KeyOf(fd, &key) || c.held.count(key) != 0) return;
    const int dup = ReadableCopy(fd);
    if (dup < 0) return;
    Entry& e = c.held[key];
    e.fd = dup;
    e.reason = c.problemWhy;
    // A file to hold is worth a try now, without waiting out the doubling;
    // the watch thread then keeps an eye on the new connection.
    const Clock::time_point now = Clock::now();
    if (c.sock < 0 && now >= c.backoff.NextAsked(now)) {
      TryConnect(c, now);  // passes this file too
      if (c.sock >= 0) Wake(c);
    } else {
      Pass(c, e);
    }
  }
  Notify(c);
}

void Remove(int fd) {
  Client& c = client();
  if (!c.started || ::getpid() != c.owner) return;
  {
    std::lock_guard lock(c.mutex);
    Key key;
    if (!KeyOf(fd, &key)) return;
    const auto it = c.held.find(key);
    if (it == c.held.end()) return;
    // A lost connection released the hold already; a refused file has none.
    if (it->second.state == HoldState::Held) (void)RoundTrip(c, holdd::Op::Release, it->second.fd);
    if (it->second.fd >= 0) ::close(it->second.fd);
    c.held.erase(it);
  }
  Notify(c);
}

bool Active() {
  Client& c = client();
  // A forked child is not the holder (and may have inherited a taken mutex).
  if (!c.started || ::getpid() != c.owner) return false;
  std::lock_guard lock(c.mutex);
  if (c.sock < 0 || c.broken) return false;
  // A service that went away since the last round trip holds nothing.
  pollfd p{c.sock, 0, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) Break(c);
  return !c.broken;
}

HoldStatus StatusOf(std::uint64_t device, std::uint64_t inode) {
  Client& c = client();
  if (!c.started || ::getpid() != c.owner) return {};
  std::lock_guard lock(c.mutex);
  const auto it = c.held.find({static_cast<dev_t>(device), static_cast<ino_t>(inode)});
  if (it == c.held.end()) return {};
  return {it->second.state, it->second.reason};
}

void SetOnChange(std::function<void()> onChange) {
  Client& c = client();
  std::lock_guard lock(c.mutex);
  c.onChange = std::move(onChange);
}

}  // namespace platform::holds

namespace platform {

bool StartKernelHolds(std::string* why) {
  holds::Client& c = holds::client();
  std::lock_guard lock(c.mutex);
  if (c.started) return c.sock >= 0 && !c.broken;
  const char* path = std::getenv("VELMORIX_HOLDD_SOCKET");
  c.path = path != nullptr && *path != '\0' ? path : holdd::kDefaultSocket;
  c.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c.wake < 0) {
    if (why) *why = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  c.owner = ::getpid();
  c.started = true;
  // Without a service now the client keeps trying: a socket started later
  // is found, and the files held meanwhile are passed to it.
  holds::TryConnect(c, holds::Clock::now());
  if (c.sock < 0 && why) *why = c.problemWhy;
  c.watch = std::thread(holds::Watch, std::ref(c));
  std::atexit(holds::AtExit);
  return c.sock >= 0;
}

}  // namespace platform
