#include "holdd/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "holdd/policy.h"
#include "holdproto/socket.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace holdd {

namespace {

constexpr std::uint64_t kListenTag = 0;
constexpr std::uint64_t kSignalTag = 1;
constexpr std::uint64_t kCloserTag = 2;
constexpr std::uint64_t kJudgesTag = 3;
// Client ids count up from 2 (nextId_), one per connection. A client's
// socket is tagged twice its id and its pidfd one more, so a tag's parity
// says which of the two woke the loop, and every client tag (4 and up)
// stays clear of the fixed tags above.
constexpr std::uint64_t kFirstClientTag = 4;
std::uint64_t SockTag(std::uint64_t id) { return id * 2; }
std::uint64_t PidTag(std::uint64_t id) { return id * 2 + 1; }
// Requests served per client and turn of the loop, so that one client's
// stream cannot keep the others (and deaths) waiting.
constexpr int kRequestsPerTurn = 8;
// A user whose passed descriptors are this far from closed is not read from
// until they are.
constexpr std::size_t kMaxPendingCloses = 64;
// A user with this many requests waiting for its judge is not read from
// until fewer are: each holds a passed descriptor meanwhile.
constexpr std::size_t kMaxPendingJudgements = 16;
constexpr auto kLogQuiet = std::chrono::seconds(60);
// The most descriptors one message can carry (SCM_MAX_FD): all of them are
// taken, so that the kernel never drops one on this thread.
constexpr std::size_t kMaxPassed = 253;

int OpenPidfd(int sock, pid_t pid) {
  int fd = -1;
  socklen_t len = sizeof fd;
  if (::getsockopt(sock, SOL_SOCKET, SO_PEERPIDFD, &fd, &len) == 0 && fd >= 0) return fd;
  // Older kernels: by number, which is as good as the pid the credentials gave.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

Server::Server(Listener& listener, int listenFd, std::size_t maxHolds)
    : listener_(listener), listen_(listenFd), closer_(kMaxPendingCloses), maxHolds_(maxHolds) {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  ::signal(SIGPIPE, SIG_IGN);
  ::fcntl(listen_, F_SETFL, ::fcntl(listen_, F_GETFL) | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenTag;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listen_, &ev);
  ev.data.u64 = kSignalTag;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signals_.get(), &ev);
  ev.data.u64 = kCloserTag;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, closer_.WakeFd(), &ev);
  ev.data.u64 = kJudgesTag;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, judges_.WakeFd(), &ev);
}

Server::~Server() {
  while (!clients_.empty()) Drop(clients_.begin()->first, nullptr);
  epoll_.reset();
  signals_.reset();
  spare_.reset();
}

int Server::Run() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_.get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "velmorix-holdd: epoll_wait: %s\n", std::strerror(errno));
      return 1;
    }
    // Deaths and hang-ups first: whoever asks after them sees them handled.
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag < kFirstClientTag) continue;
      if (tag % 2 == 1 || (events[i].events & (EPOLLHUP | EPOLLERR))) Drop(tag / 2, nullptr);
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kListenTag) {
        Accept();
      } else if (tag == kSignalTag) {
        return 0;
      } else if (tag == kCloserTag) {
        Resume();
      } else if (tag == kJudgesTag) {
        Judged();
      } else if (tag % 2 == 0) {
        const auto it = clients_.find(tag / 2);
        if (it != clients_.end() && !it->second.paused && !Serve(it->first, it->second))
          Drop(tag / 2, nullptr);
      }
    }
  }
}

void Server::Accept() {
  for (;;) {
    const int sock = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (sock < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && spare_) {
        // Out of descriptors: turn the waiting client away instead of
        // waking for it again and again.
        spare_.reset();
        const bool turned =
            holdproto::UniqueFd(::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)).get() >= 0;
        spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        // accept fails for want of a descriptor before it looks for a client.
        if (!turned) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= turnedAway_.until) {
          std::fprintf(stderr, "velmorix-holdd: out of descriptors; a client was turned away\n");
          if (turnedAway_.dropped > 0)
            std::fprintf(stderr, "velmorix-holdd: %llu more clients were turned away meanwhile\n",
                         static_cast<unsigned long long>(turnedAway_.dropped));
          turnedAway_ = {now + kLogQuiet, 0};
        } else {
          ++turnedAway_.dropped;
        }
        continue;
      }
      if (errno != EAGAIN) std::fprintf(stderr, "velmorix-holdd: accept: %s\n", std::strerror(errno));
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (clients_.size() >= kMaxClients || ::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.pid <= 0) {
      closer_.Close(cred.uid, sock);
      continue;
    }
    const int pidfd = OpenPidfd(sock, cred.pid);
    const RealUser real = namespaces_.Of(cred.pid, pidfd, cred.uid);
    if (!real.alive || (!real.unbounded && users_[real.user].clients >= kMaxClientsPerUser)) {
      holdproto::UniqueFd(pidfd).reset();
      closer_.Close(real.user, sock);
      continue;
    }
    Client c;
    c.sock = sock;
    c.pid = cred.pid;
    c.uid = cred.uid;
    c.user = real.user;
    c.unbounded = real.unbounded;
    // Root's own clients are not counted: a namespace root made counts
    // against uid 0 as well, and stays bounded.
    if (!c.unbounded) ++users_[c.user].clients;
    if (pidfd >= 0) c.pidfd = std::make_shared<const Pidfd>(pidfd);
    const std::uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = SockTag(id);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, sock, &ev);
    if (pidfd >= 0) {
      ev.data.u64 = PidTag(id);
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd, &ev);
    }
    clients_.emplace(id, std::move(c));
  }
}

bool Server::Serve(std::uint64_t id, Client& c) {
  for (int turn = 0; turn < kRequestsPerTurn; ++turn) {
    if (Behind(c.user)) {
      // Read again once that user's judgements and closes have caught up
      // (Resume).
      c.paused = true;
      epoll_event ev{};
      ev.events = 0;  // hang-ups still wake the loop
      ev.data.u64 = SockTag(id);
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.sock, &ev);
      return true;
    }
    unsigned char data[holdproto::kRequestSize + 1];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed) + CMSG_SPACE(64)];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(c.sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;  // closed, or broken
    bool foreign = false;
    const std::vector<int> fds = holdproto::CollectDescriptors(msg, &foreign);
    const auto request = holdproto::ParseRequest(data, static_cast<std::size_t>(n));
    const bool wellFormed =
        request && !foreign && fds.size() == 1 && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
    if (wellFormed) {
      Judgement j;
      j.client = id;
      j.user = c.user;
      j.uid = c.uid;
      j.pid = c.pid;
      j.pidfd = c.pidfd;
      j.request = *request;
      j.fd = fds[0];
      judges_.Submit(std::move(j));
      continue;
    }
    // Never closed here: a close runs the file system's flush.
    for (const int fd : fds) closer_.Close(c.user, fd);
    LogMalformed(c);
    return false;
  }
  return true;
}

bool Server::Behind(uid_t user) const {
  return closer_.Pending(user) >= kMaxPendingCloses || judges_.Pending(user) >= kMaxPendingJudgements;
}

void Server::Judged() {
  for (Judgement& j : judges_.TakeJudged()) {
    const auto it = clients_.find(j.client);
    // A client dropped meanwhile gets no answer; its holds are gone already.
    if (it != clients_.end() && !Answer(it->second, j)) Drop(j.client, nullptr);
    closer_.Close(j.user, j.fd);
  }
  Resume();
}

void Server::Resume() {
  std::uint64_t n;
  while (::read(closer_.WakeFd(), &n, sizeof n) > 0) {
  }
  for (auto& [id, c] : clients_) {
    if (!c.paused || Behind(c.user)) continue;
    c.paused = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = SockTag(id);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.sock, &ev);
  }
}

void Server::LogMalformed(const Client& c) {
  const auto now = std::chrono::steady_clock::now();
  Quiet& q = quiet_[c.user];
  if (now < q.until) {
    ++q.dropped;
    return;
  }
  std::fprintf(stderr, "velmorix-holdd: process %d (uid %u) sent a malformed message; connection ended\n",
               static_cast<int>(c.pid), static_cast<unsigned>(c.uid));
  if (q.dropped > 0)
    std::fprintf(stderr, "velmorix-holdd: %llu more malformed messages from uid %u were not logged\n",
                 static_cast<unsigned long long>(q.dropped), static_cast<unsigned>(c.user));
  q = {now + kLogQuiet, 0};
  // Forget users that have been quiet for a while.
  for (auto it = quiet_.begin(); it != quiet_.end();)
    it = it->second.until < now && it->second.dropped == 0 ? quiet_.erase(it) : std::next(it);
}

bool Server::Answer(Client& c, const Judgement& j) {
  const holdproto::Request& r = j.request;
  const FileFacts& f = j.facts;
  holdproto::Answer a{r.op, holdproto::Status::Ok, r.seq, {}};
  const FileKey key{f.dev, f.ino};
  if (r.op == holdproto::Op::Hold) {
    Verdict v = j.verdict;
    if (v.status == holdproto::Status::Ok && c.holds.count(key) == 0) {
      if (c.holds.size() >= holdproto::kMaxHoldsPerClient) {
        v = {holdproto::Status::ClientLimit,
             "the client holds " + std::to_string(holdproto::kMaxHoldsPerClient) + " files already"};
      } else if (!c.unbounded && users_[c.user].holds >= kMaxHoldsPerUser) {
        v = {holdproto::Status::TotalLimit,
             "the client's user holds " + std::to_string(kMaxHoldsPerUser) + " files already"};
      } else if (total_ >= maxHolds_) {
        v = {holdproto::Status::TotalLimit,
             "the service holds " + std::to_string(maxHolds_) + " files already"};
      } else if (std::string why; !listener_.Add(j.fd, key, c.pid, PidfdOf(c), &why)) {
        v = {holdproto::Status::Failed, why};
      } else {
        c.holds.insert(key);
        ++total_;
        if (!c.unbounded) ++users_[c.user].holds;
      }
    }
    a.status = v.status;
    a.reason = v.reason;
  } else if (!f.ok || c.holds.erase(key) == 0) {
    a.status = holdproto::Status::NotHeld;
    a.reason = "not held by this client";
  } else {
    listener_.Remove(key, c.pid);
    --total_;
    if (!c.unbounded) --users_[c.user].holds;
  }
  const std::string bytes = holdproto::EncodeAnswer(a);
  // A client whose receive queue is full is not read from: never wait on it.
  return ::send(c.sock, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

void Server::Drop(std::uint64_t id, const char* why) {
  const auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& c = it->second;
  if (why) std::fprintf(stderr, "velmorix-holdd: process %d: %s\n", static_cast<int>(c.pid), why);
  for (const FileKey& key : c.holds) listener_.Remove(key, c.pid);
  total_ -= c.holds.size();
  if (!c.unbounded) {
    PerUser& u = users_[c.user];
    u.holds -= c.holds.size();
    if (--u.clients == 0) users_.erase(c.user);
  }
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.sock, nullptr);
  // Closing the socket releases whatever it still has queued.
  closer_.Close(c.user, c.sock);
  // Its requests not yet judged are not judged; one being judged is
  // answered to nobody (Judged).
  for (const Judgement& j : judges_.Forget(id)) closer_.Close(c.user, j.fd);
  // The pidfd closes with the last request in flight that shares it.
  if (PidfdOf(c) >= 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, PidfdOf(c), nullptr);
  clients_.erase(it);
}

int ListenAt(const std::string& path, std::string* why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *why = "socket path empty or too long";
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  holdproto::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) {
    *why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *why = path + " exists and is not a socket";
      return -1;
    }
    // A socket that still answers belongs to a running service.
    const holdproto::UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    const bool live = ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (live) {
      *why = "another service listens on " + path;
      return -1;
    }
    ::unlink(path.c_str());
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), 128) != 0) {
    *why = path + ": " + std::strerror(errno);
    return -1;
  }
  return fd.release();
}

int PassedSocket(std::string* why) {
  const char* fds = std::getenv("LISTEN_FDS");
  const char* pid = std::getenv("LISTEN_PID");
  if (fds == nullptr) return -1;
  if (pid != nullptr && std::strtol(pid, nullptr, 10) != ::getpid()) return -1;
  if (std::strcmp(fds, "1") != 0) {
    *why = std::string("expected one socket from LISTEN_FDS, got ") + fds;
    return -2;
  }
  constexpr int kFirst = 3;
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  socklen_t len2 = sizeof listening;
  if (::getsockopt(kFirst, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET ||
      ::getsockopt(kFirst, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len2) != 0 || !listening) {
    *why = "the passed descriptor is not a listening SOCK_SEQPACKET socket";
    return -2;
  }
  ::fcntl(kFirst, F_SETFD, FD_CLOEXEC);
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDNAMES");
  return kFirst;
}

}  // namespace holdd
