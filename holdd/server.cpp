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
#include "holdd/protocol.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace holdd {

namespace {

constexpr std::uint64_t kListenTag = 0;
constexpr std::uint64_t kSignalTag = 1;
// Client ids are even from 2 on; the id plus one tags the client's pidfd.
std::uint64_t SockTag(std::uint64_t id) { return id * 2; }
std::uint64_t PidTag(std::uint64_t id) { return id * 2 + 1; }

int OpenPidfd(int sock, pid_t pid) {
  int fd = -1;
  socklen_t len = sizeof fd;
  if (::getsockopt(sock, SOL_SOCKET, SO_PEERPIDFD, &fd, &len) == 0 && fd >= 0) return fd;
  // Older kernels: by number, which is as good as the pid the credentials gave.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

Server::Server(Listener& listener, int listenFd, std::size_t maxHolds)
    : listener_(listener), listen_(listenFd), maxHolds_(maxHolds) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
  ::fcntl(listen_, F_SETFL, ::fcntl(listen_, F_GETFL) | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenTag;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev);
  ev.data.u64 = kSignalTag;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, signals_, &ev);
}

Server::~Server() {
  while (!clients_.empty()) Drop(clients_.begin()->first, nullptr);
  ::close(epoll_);
  ::close(signals_);
}

int Server::Run() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "velmorix-holdd: epoll_wait: %s\n", std::strerror(errno));
      return 1;
    }
    // Deaths and hang-ups first: whoever asks after them sees them handled.
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag < 2) continue;
      if (tag % 2 == 1 || (events[i].events & (EPOLLHUP | EPOLLERR))) Drop(tag / 2, nullptr);
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kListenTag) {
        Accept();
      } else if (tag == kSignalTag) {
        return 0;
      } else if (tag % 2 == 0) {
        const auto it = clients_.find(tag / 2);
        if (it != clients_.end() && !Serve(it->second)) Drop(tag / 2, nullptr);
      }
    }
  }
}

void Server::Accept() {
  for (;;) {
    const int sock = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (sock < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN) std::fprintf(stderr, "velmorix-holdd: accept: %s\n", std::strerror(errno));
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (clients_.size() >= kMaxClients || ::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.pid <= 0 || (cred.uid != 0 && users_[cred.uid].clients >= kMaxClientsPerUser)) {
      ::close(sock);
      continue;
    }
    ++users_[cred.uid].clients;
    Client c;
    c.sock = sock;
    c.pid = cred.pid;
    c.uid = cred.uid;
    c.pidfd = OpenPidfd(sock, cred.pid);
    const std::uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = SockTag(id);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, sock, &ev);
    if (c.pidfd >= 0) {
      ev.data.u64 = PidTag(id);
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.pidfd, &ev);
    }
    clients_.emplace(id, std::move(c));
  }
}

bool Server::Serve(Client& c) {
  for (;;) {
    unsigned char data[kRequestSize + 1];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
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
    const std::vector<int> fds = CollectDescriptors(msg, &foreign);
    const auto request = ParseRequest(data, static_cast<std::size_t>(n));
    const bool wellFormed =
        request && !foreign && fds.size() == 1 && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
    bool keep = false;
    if (wellFormed) keep = Handle(c, *request, fds[0]);
    for (const int fd : fds) ::close(fd);
    if (!wellFormed) {
      std::fprintf(stderr, "velmorix-holdd: process %d (uid %u) sent a malformed message; connection ended\n",
                   static_cast<int>(c.pid), static_cast<unsigned>(c.uid));
      return false;
    }
    if (!keep) return false;
  }
}

bool Server::Handle(Client& c, const Request& r, int fd) {
  Answer a{r.op, Status::Ok, r.seq, {}};
  const FileFacts f = Inspect(fd);
  const FileKey key{f.dev, f.ino};
  if (r.op == Op::Hold) {
    Verdict v = Judge(f, c.uid);
    if (v.status == Status::Ok && c.holds.count(key) == 0) {
      if (c.holds.size() >= kMaxHoldsPerClient) {
        v = {Status::ClientLimit,
             "the client holds " + std::to_string(kMaxHoldsPerClient) + " files already"};
      } else if (c.uid != 0 && users_[c.uid].holds >= kMaxHoldsPerUser) {
        v = {Status::TotalLimit,
             "the client's user holds " + std::to_string(kMaxHoldsPerUser) + " files already"};
      } else if (total_ >= maxHolds_) {
        v = {Status::TotalLimit, "the service holds " + std::to_string(maxHolds_) + " files already"};
      } else if (std::string why; !listener_.Add(fd, key, c.pid, &why)) {
        v = {Status::Failed, why};
      } else {
        c.holds.insert(key);
        ++total_;
        ++users_[c.uid].holds;
      }
    }
    a.status = v.status;
    a.reason = v.reason;
  } else if (!f.ok || c.holds.erase(key) == 0) {
    a.status = Status::NotHeld;
    a.reason = "not held by this client";
  } else {
    listener_.Remove(key, c.pid);
    --total_;
    --users_[c.uid].holds;
  }
  const std::string bytes = EncodeAnswer(a);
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
  PerUser& u = users_[c.uid];
  u.holds -= c.holds.size();
  if (--u.clients == 0) users_.erase(c.uid);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.sock, nullptr);
  ::close(c.sock);
  if (c.pidfd >= 0) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.pidfd, nullptr);
    ::close(c.pidfd);
  }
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
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *why = path + " exists and is not a socket";
      ::close(fd);
      return -1;
    }
    // A socket that still answers belongs to a running service.
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (live) {
      *why = "another service listens on " + path;
      ::close(fd);
      return -1;
    }
    ::unlink(path.c_str());
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
      ::listen(fd, 128) != 0) {
    *why = path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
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
