// The client of the hold service. Each hold and each release is one request
// and one answer on a SOCK_SEQPACKET socket. A dup of every held descriptor
// is kept, so that after the service restarts the holds can be passed again:
// a small thread notices the broken connection and reconnects.
#include "platform/posix/holds.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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
#include "platform/utf8.h"
#include "platform/winfile.h"

namespace platform::holds {

namespace {

// The service answers from memory; this only bounds a service that hangs.
constexpr int kAnswerPatienceMs = 5000;
constexpr int kReconnectEveryMs = 250;

using Key = std::pair<dev_t, ino_t>;

struct Client {
  std::mutex mutex;
  bool started = false;
  pid_t owner = 0;
  std::string path;
  int sock = -1;
  bool broken = false;  // shut down; the watch thread closes and reconnects
  int stop = -1;
  std::uint32_t seq = 0;
  std::map<Key, int> held;  // a dup of each held descriptor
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

int Connect(const std::string& path, std::string* why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    if (why) *why = "socket path too long: " + path;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (why) *why = "the hold service does not answer at " + path + " (" + std::strerror(errno) + ")";
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Only the watch thread closes the socket, since it polls it; anyone else
// shuts it down, which wakes that poll.
void Break(Client& c) {
  if (c.sock >= 0 && !c.broken) ::shutdown(c.sock, SHUT_RDWR);
  c.broken = true;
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
  return a;
}

void Refused(int fd, const std::string& reason) {
  std::fprintf(stderr, "velmorix: %s stays readable to other programs: %s\n",
               PathToDisplay(NameOf(fd)).c_str(), DisplayText(reason).c_str());
}

// Passes every held file again on a fresh connection. Mutex held.
void Replay(Client& c) {
  for (auto it = c.held.begin(); it != c.held.end() && !c.broken;) {
    const auto a = RoundTrip(c, holdd::Op::Hold, it->second);
    if (a && a->status != holdd::Status::Ok) {
      Refused(it->second, a->reason);
      ::close(it->second);
      it = c.held.erase(it);
    } else {
      ++it;
    }
  }
}

void Watch(Client& c) {
  for (;;) {
    int sock;
    {
      std::lock_guard lock(c.mutex);
      if (c.sock >= 0 && c.broken) {
        ::close(c.sock);
        c.sock = -1;
      }
      if (c.sock < 0 && (c.sock = Connect(c.path, nullptr)) >= 0) {
        c.broken = false;
        Replay(c);
      }
      sock = c.sock;
    }
    // Only a hang-up is asked for: the answers belong to the caller's round trip.
    pollfd p[2] = {{c.stop, POLLIN, 0}, {sock, 0, 0}};
    int n;
    do n = ::poll(p, sock >= 0 ? 2 : 1, sock >= 0 ? -1 : kReconnectEveryMs);
    while (n < 0 && errno == EINTR);
    if (p[0].revents) return;
    if (sock >= 0 && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      std::lock_guard lock(c.mutex);
      Break(c);
    }
  }
}

void AtExit() {
  Client& c = client();
  // A forked child that exits must leave its parent's holds alone: the
  // socket is shared with the parent until exec.
  if (!c.started || ::getpid() != c.owner) return;
  const std::uint64_t one = 1;
  if (::write(c.stop, &one, sizeof one) < 0) {}  // a full eventfd has the wake-up already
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
  std::lock_guard lock(c.mutex);
  Key key;
  if (!KeyOf(fd, &key) || c.held.count(key) != 0) return;
  const int dup = ReadableCopy(fd);
  if (dup < 0) return;
  c.held.emplace(key, dup);
  // Without a connection the watch thread passes it once it reconnects.
  const auto a = RoundTrip(c, holdd::Op::Hold, dup);
  if (a && a->status != holdd::Status::Ok) {
    Refused(fd, a->reason);
    ::close(dup);
    c.held.erase(key);
  }
}

void Remove(int fd) {
  Client& c = client();
  if (!c.started || ::getpid() != c.owner) return;
  std::lock_guard lock(c.mutex);
  Key key;
  if (!KeyOf(fd, &key)) return;
  const auto it = c.held.find(key);
  if (it == c.held.end()) return;
  // A lost connection released the hold already.
  (void)RoundTrip(c, holdd::Op::Release, it->second);
  ::close(it->second);
  c.held.erase(it);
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

}  // namespace platform::holds

namespace platform {

bool StartKernelHolds(std::string* why) {
  holds::Client& c = holds::client();
  std::lock_guard lock(c.mutex);
  if (c.started) return true;
  const char* path = std::getenv("VELMORIX_HOLDD_SOCKET");
  c.path = path != nullptr && *path != '\0' ? path : holdd::kDefaultSocket;
  c.sock = holds::Connect(c.path, why);
  if (c.sock < 0) return false;
  c.stop = ::eventfd(0, EFD_CLOEXEC);
  if (c.stop < 0) {
    if (why) *why = std::string("eventfd: ") + std::strerror(errno);
    ::close(c.sock);
    c.sock = -1;
    return false;
  }
  c.owner = ::getpid();
  c.started = true;
  c.watch = std::thread(holds::Watch, std::ref(c));
  std::atexit(holds::AtExit);
  return true;
}

}  // namespace platform
