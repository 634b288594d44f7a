// The client of the hold service. Each hold and each release is one request
// and one answer on a SOCK_SEQPACKET socket, and only the client's own
// thread sends and reads them: a caller queues what it wants and returns,
// and learns the answer through the change callback. A dup of every held
// descriptor is kept, so that when the service comes (back) the holds can
// be passed again: the thread notices a broken connection and reconnects,
// with waits that back off (backoff.h), and a new file to hold tries at
// once. While holds cannot be had (no service, a refusing kernel, a service
// that does not answer) the client says so on standard error once, and once
// again when they are back.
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
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "holdproto/socket.h"
#include "platform/codepage.h"
#include "platform/event_log.h"
#include "platform/failure.h"
#include "platform/kernel_holds.h"
#include "platform/posix/backoff.h"
#include "platform/runtime.h"
#include "platform/utf8.h"

namespace platform::holds {

namespace {

// The service answers from memory in well under this; past it the user is
// told, and the request still waits for its answer.
constexpr std::chrono::milliseconds kSilence{1000};

using Clock = Backoff::Clock;
using Key = std::pair<dev_t, ino_t>;

// Why holds cannot be had just now, as the user is told.
enum class Problem { Unknown, None, Down, Refused, Silent };

struct Entry {
  int fd = -1;  // a dup to pass again; -1 once the service's policy refused it
  HoldState state = HoldState::Asked;
  std::string reason;
  std::string fileSystem;  // of a file refused for its file system
  Clock::time_point askedAt{};
  bool wanted = true;    // false once released: kept until the service has it back
  bool granted = false;  // held on the current connection
};

// The one request on the wire; the next goes out once it is answered.
struct InFlight {
  bool busy = false;
  holdproto::Op op = holdproto::Op::Hold;
  std::uint32_t seq = 0;
  Key key{};
};

struct Client {
  std::mutex mutex;
  bool started = false;
  bool stopping = false;
  pid_t owner = 0;
  std::string path;
  int sock = -1;
  bool broken = false;    // shut down; the thread closes and reconnects
  bool proved = false;    // the connection has answered, or lasted a window
  bool askedNow = false;  // a new file to hold wants a try without the doubling
  bool changed = false;   // a state changed on the thread; the callback is due
  Clock::time_point connectedAt{};
  int wake = -1;
  std::uint32_t seq = 0;
  std::map<Key, Entry> held;
  std::deque<Key> todo;  // files whose hold or release is to go out, in order
  InFlight flight;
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

// The type of the file system that `fd` is on, from the process's own mount
// table: the descriptor's mount (fdinfo) looked up in mountinfo. Neither
// asks the file system itself, which may be one that does not answer.
std::string FileSystemOf(int fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  std::FILE* info = std::fopen(path, "re");
  if (info == nullptr) return {};
  long long mount = -1;
  char line[256];
  while (mount < 0 && std::fgets(line, sizeof line, info) != nullptr)
    if (std::sscanf(line, "mnt_id: %lld", &mount) != 1) mount = -1;
  std::fclose(info);
  if (mount < 0) return {};
  std::FILE* table = std::fopen("/proc/self/mountinfo", "re");
  if (table == nullptr) return {};
  std::string type;
  char* entry = nullptr;
  std::size_t size = 0;
  // ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
  while (type.empty() && ::getline(&entry, &size, table) > 0) {
    char* end = nullptr;
    if (std::strtoll(entry, &end, 10) != mount || end == entry || *end != ' ') continue;
    const char* dash = std::strstr(end, " - ");
    if (dash == nullptr) continue;
    const char* t = dash + 3;
    type.assign(t, std::strcspn(t, " \n"));
  }
  std::free(entry);
  std::fclose(table);
  return type;
}

FileIdentity IdentityOf(const Key& key) {
  return {static_cast<std::uint64_t>(key.first), static_cast<std::uint64_t>(key.second), true};
}

// The record of a file that other programs can read after all; `by` says
// who refused: the kernel, the service, or no service at all.
void NoteRefused(const Key& key, const Entry& e, std::string_view by) {
  Guarded([&] { Record(events::HoldRefused(NameOf(e.fd), IdentityOf(key), by, e.reason)); });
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

// Never blocks, then or later: a socket whose queue is full counts as not
// answering, and the thread only sends with nothing else on the wire.
int Connect(const std::string& path, std::string* why, bool* silent) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    if (why) *why = "socket path too long: " + path;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A full queue of connections: a service there that takes none.
    *silent = errno == EAGAIN;
    if (why) *why = "the hold service does not answer at " + path + " (" + std::strerror(errno) + ")";
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Only the thread closes the socket, since it polls it; anyone else shuts
// it down, which wakes that poll.
void Break(Client& c) {
  if (c.sock >= 0 && !c.broken) ::shutdown(c.sock, SHUT_RDWR);
  c.broken = true;
}

void Wake(Client& c) {
  const std::uint64_t one = 1;
  if (::write(c.wake, &one, sizeof one) < 0) {
  }  // a full eventfd has the wake-up already
}

// One line when holds stop being had, one when they are back. Mutex held.
void Report(Client& c, Problem p, const std::string& why) {
  const Problem was = c.problem;
  if (p == was && (p != Problem::Refused || why == c.problemWhy)) return;
  c.problem = p;
  c.problemWhy = why;
  if (p == Problem::Down) {
    Warn("held files stay readable to other programs (" + why +
         "); start the hold service velmorix-holdd (systemctl start velmorix-holdd.socket, or as root: "
         "velmorix-holdd --socket PATH and VELMORIX_HOLDD_SOCKET=PATH for the monitor)");
  } else if (p == Problem::Refused) {
    Warn("held files stay readable to other programs (the hold service answers: " + why +
         "); see journalctl -u velmorix-holdd");
  } else if (p == Problem::Silent) {
    Warn("held files stay readable to other programs until the hold service answers (" + why +
         "); see journalctl -u velmorix-holdd");
  } else if (p == Problem::None && was != Problem::Unknown) {
    Warn("holds are back: the hold service at " + c.path + " refuses held files to other programs");
  }
}

bool AnyUnanswered(const Client& c) {
  for (const auto& [key, e] : c.held)
    if (e.wanted && e.state == HoldState::Unanswered) return true;
  return false;
}

// An answer came: a silence said on standard error is over once no file
// waits past its second any more. Mutex held.
void Heard(Client& c) {
  if (c.problem == Problem::Silent && !AnyUnanswered(c)) Report(c, Problem::None, {});
}

void Forget(Client& c, std::map<Key, Entry>::iterator it) {
  if (it->second.fd >= 0) ::close(it->second.fd);
  c.held.erase(it);
}

// A file is asked for on the connection there is; with none it waits for one.
void Ask(Client& c, const Key& key, Entry& e, Clock::time_point now) {
  e.askedAt = now;
  if (c.sock >= 0 && !c.broken) {
    e.state = HoldState::Asked;
    e.reason.clear();
    c.todo.push_back(key);
  } else if (c.askedNow) {
    e.state = HoldState::Asked;  // the thread tries a connection first
    e.reason.clear();
  } else {
    e.state = HoldState::Waiting;
    e.reason = c.problemWhy;
    NoteRefused(key, e, "absent");
  }
}

// What the answer to the request in flight says. Mutex held.
void Apply(Client& c, const holdproto::Answer& a) {
  c.flight.busy = false;
  if (!c.proved) {
    c.proved = true;
    c.backoff.Proved();
  }
  const auto it = c.held.find(c.flight.key);
  if (it == c.held.end()) return;
  Entry& e = it->second;
  if (a.op == holdproto::Op::Release) {
    e.granted = false;
    if (!e.wanted) {
      Forget(c, it);
    } else {
      Ask(c, it->first, e, Clock::now());  // asked for again while it was being given back
    }
    Heard(c);
    return;
  }
  if (a.status == holdproto::Status::Ok) {
    e.granted = true;
    if (!e.wanted) {
      c.todo.push_back(it->first);  // released while it was asked for: give it back now
    } else {
      e.state = HoldState::Held;
      e.reason.clear();
    }
    if (c.problem != Problem::Silent || !AnyUnanswered(c)) Report(c, Problem::None, {});
    return;
  }
  if (!e.wanted) {
    Forget(c, it);
    Heard(c);
    return;
  }
  if (a.status == holdproto::Status::Failed) {
    // The kernel's refusal may pass (the service restarted with its group):
    // the file is kept, to be passed again on the next connection.
    e.state = HoldState::KernelRefused;
    e.reason = a.reason;
    NoteRefused(it->first, e, "kernel");
    Report(c, Problem::Refused, a.reason);
    return;
  }
  Warn(PathToLine(NameOf(e.fd)) + " stays readable to other programs: " + DisplayText(a.reason));
  e.state = HoldState::ServiceRefused;
  e.reason = a.reason;
  e.fileSystem = a.status == holdproto::Status::FileSystemNotHeld ? FileSystemOf(e.fd) : std::string();
  NoteRefused(it->first, e, "service");
  ::close(e.fd);
  e.fd = -1;
  Heard(c);
}

// The answer waiting on the socket, or the end of the connection. Mutex held.
void Receive(Client& c) {
  char buf[holdproto::kMaxAnswer + 1];
  const ssize_t n = ::recv(c.sock, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  const auto a = n > 0 ? holdproto::ParseAnswer(buf, static_cast<std::size_t>(n)) : std::nullopt;
  if (!a || !c.flight.busy || a->seq != c.flight.seq || a->op != c.flight.op) {
    Break(c);  // gone, or out of turn
    return;
  }
  Apply(c, *a);
  c.changed = true;
}

// Sends the next request when none is on the wire. Mutex held.
void SendNext(Client& c) {
  while (!c.flight.busy && !c.todo.empty() && c.sock >= 0 && !c.broken) {
    const Key key = c.todo.front();
    c.todo.pop_front();
    const auto it = c.held.find(key);
    if (it == c.held.end()) continue;
    Entry& e = it->second;
    holdproto::Op op;
    if (!e.wanted && e.granted) {
      op = holdproto::Op::Release;
    } else if (e.wanted && !e.granted && e.fd >= 0 &&
               (e.state == HoldState::Asked || e.state == HoldState::Unanswered)) {
      op = holdproto::Op::Hold;
    } else {
      continue;  // settled since it was queued
    }
    const holdproto::Request r{op, ++c.seq};
    if (!holdproto::SendRequest(c.sock, r, e.fd)) {
      Break(c);
      return;
    }
    c.flight = {true, op, r.seq, key};
  }
}

// Files asked for a second ago and not answered: the user is told. Gives
// the next moment to look again. Mutex held.
std::optional<Clock::time_point> MarkSilence(Client& c, Clock::time_point now) {
  std::optional<Clock::time_point> next;
  bool late = false;
  for (auto& [key, e] : c.held) {
    if (!e.wanted || e.state != HoldState::Asked || c.sock < 0) continue;
    if (now - e.askedAt >= kSilence) {
      e.state = HoldState::Unanswered;
      e.reason = "the hold service does not answer";
      late = true;
    } else if (!next || e.askedAt + kSilence < *next) {
      next = e.askedAt + kSilence;
    }
  }
  if (late) {
    c.changed = true;
    Report(c, Problem::Silent, "the hold service at " + c.path + " does not answer");
  }
  return next;
}

// Asks for every kept file again on a fresh connection. Mutex held.
void Replay(Client& c, Clock::time_point now) {
  for (auto& [key, e] : c.held)
    if (e.wanted && e.fd >= 0) Ask(c, key, e, now);
}

// Tries a connection now; the caller checked the back-off. Mutex held.
void TryConnect(Client& c, Clock::time_point now) {
  std::string why;
  bool silent = false;
  const int sock = Connect(c.path, &why, &silent);
  c.backoff.Tried(now, sock >= 0);
  c.askedNow = false;
  if (sock < 0) {
    c.backoff.Failed(now);
    Report(c, Problem::Down, why);
    for (auto& [key, e] : c.held) {
      if (e.state != HoldState::Asked) continue;
      // A service that takes no connection is there, and does not answer.
      e.state = silent ? HoldState::Unanswered : HoldState::Waiting;
      e.reason = why;
      if (e.wanted) NoteRefused(key, e, "absent");
    }
    return;
  }
  c.sock = sock;
  c.broken = false;
  c.proved = false;
  c.connectedAt = now;
  if (c.problem == Problem::Down || c.problem == Problem::Unknown) Report(c, Problem::None, {});
  Replay(c, now);
}

void Lost(Client& c, Clock::time_point now) {
  ::close(c.sock);
  c.sock = -1;
  c.backoff.Failed(now);  // a lost connection counts as a failed try
  c.flight.busy = false;
  c.todo.clear();
  // The service gave back every hold of the connection.
  for (auto it = c.held.begin(); it != c.held.end();) {
    Entry& e = it->second;
    const bool wasHeld = e.granted;
    e.granted = false;
    if (!e.wanted) {
      const auto gone = it++;
      Forget(c, gone);
      continue;
    }
    if (e.fd >= 0) {
      e.state = HoldState::Waiting;
      e.reason = "the connection to the hold service was lost";
      if (wasHeld) Guarded([&] { Record(events::HoldLost(NameOf(e.fd), IdentityOf(it->first), e.reason)); });
    }
    ++it;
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
        c.changed = true;
      }
      if (c.sock >= 0 && !c.proved && now - c.connectedAt >= Backoff::kWindow) {
        c.proved = true;
        c.backoff.Proved();
      }
      if (c.sock < 0 && (now >= c.backoff.Next() || c.askedNow)) {
        TryConnect(c, now);
        c.changed = true;
      }
      SendNext(c);
      const auto silence = MarkSilence(c, now);
      if (c.sock < 0) {
        timeout = MsUntil(now, c.backoff.Next());
      } else if (!c.broken) {
        sock = c.sock;
        if (!c.proved) timeout = MsUntil(now, c.connectedAt + Backoff::kWindow);
        if (silence) {
          const int t = MsUntil(now, *silence);
          if (timeout < 0 || t < timeout) timeout = t;
        }
      } else {
        timeout = 0;  // broken since: closed on the next turn
      }
      changed = c.changed;
      c.changed = false;
    }
    if (changed) Notify(c);
    pollfd p[2] = {{c.wake, POLLIN, 0}, {sock, POLLIN, 0}};
    int n;
    do n = ::poll(p, sock >= 0 ? 2 : 1, timeout);
    while (n < 0 && errno == EINTR);
    if (p[0].revents) {
      std::uint64_t v;
      if (::read(c.wake, &v, sizeof v) < 0) {
      }  // non-blocking: nothing to take is fine
    }
    if (sock >= 0 && p[1].revents) {
      std::lock_guard lock(c.mutex);
      if (c.sock == sock && !c.broken) {
        if (p[1].revents & POLLIN)
          Receive(c);
        else
          Break(c);
      }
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
  // The thread waits only in its poll, which this ends.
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
    if (!KeyOf(fd, &key)) return;
    auto it = c.held.find(key);
    if (it != c.held.end() && it->second.wanted) return;
    const Clock::time_point now = Clock::now();
    // A file to hold is worth a try now, without waiting out the doubling.
    if (c.sock < 0 && now >= c.backoff.NextAsked(now)) c.askedNow = true;
    if (it == c.held.end()) {
      const int dup = ReadableCopy(fd);
      if (dup < 0) return;
      it = c.held.emplace(key, Entry{}).first;
      it->second.fd = dup;
      Ask(c, key, it->second, now);
    } else {
      // Released, and its release not answered yet: wanted again.
      Entry& e = it->second;
      e.wanted = true;
      if (e.fd < 0) e.fd = ReadableCopy(fd);
      if (e.granted) {
        e.state = HoldState::Held;
        e.reason.clear();
      } else if (!(c.flight.busy && c.flight.key == key)) {
        Ask(c, key, e, now);
      } else {
        e.state = HoldState::Asked;
        e.askedAt = now;
      }
    }
  }
  Wake(c);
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
    if (it == c.held.end() || !it->second.wanted) return;
    Entry& e = it->second;
    e.wanted = false;
    // A lost connection released the hold already; a refused file has none.
    // One on the wire is given back once its answer says it was had.
    if (e.granted) {
      c.todo.push_back(key);
    } else if (!c.flight.busy || c.flight.key != key) {
      Forget(c, it);
    }
  }
  Wake(c);
  Notify(c);
}

bool Active() {
  Client& c = client();
  // A forked child is not the holder (and may have inherited a taken mutex).
  if (!c.started || ::getpid() != c.owner) return false;
  std::lock_guard lock(c.mutex);
  if (c.sock < 0 || c.broken) return false;
  // A service that went away since the last answer holds nothing.
  pollfd p{c.sock, 0, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) Break(c);
  return !c.broken;
}

bool Idle() {
  Client& c = client();
  if (!c.started || ::getpid() != c.owner) return true;
  std::lock_guard lock(c.mutex);
  return !c.flight.busy && !c.askedNow && (c.sock < 0 || (!c.broken && c.todo.empty()));
}

HoldStatus StatusOf(std::uint64_t device, std::uint64_t inode) {
  Client& c = client();
  if (!c.started || ::getpid() != c.owner) return {};
  std::lock_guard lock(c.mutex);
  const auto it = c.held.find({static_cast<dev_t>(device), static_cast<ino_t>(inode)});
  if (it == c.held.end() || !it->second.wanted) return {};
  const Entry& e = it->second;
  return {e.state, e.reason, e.fileSystem};
}

void SetOnChange(std::function<void()> onChange) {
  Client& c = client();
  std::lock_guard lock(c.mutex);
  c.onChange = std::move(onChange);
}

bool Start(std::string* why) {
  Client& c = client();
  std::lock_guard lock(c.mutex);
  if (c.started) return c.sock >= 0 && !c.broken;
  const char* path = std::getenv("VELMORIX_HOLDD_SOCKET");
  c.path = path != nullptr && *path != '\0' ? path : holdproto::kDefaultSocket;
  c.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c.wake < 0) {
    if (why) *why = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  c.owner = ::getpid();
  c.started = true;
  // Without a service now the client keeps trying: a socket started later
  // is found, and the files held meanwhile are passed to it. The connect
  // never waits.
  TryConnect(c, Clock::now());
  if (c.sock < 0 && why) *why = c.problemWhy;
  c.watch = std::thread(Watch, std::ref(c));
  std::atexit(AtExit);
  return c.sock >= 0;
}

}  // namespace platform::holds
