#pragma once

// The hold service for tests: the real velmorix-holdd on a socket in a
// temporary folder, clients in forked processes as any user, and readers
// and starters of files as other users.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "holdproto/socket.h"
#include "testkit/child_posix.h"

namespace testsupport {

inline const char* kHolddBinary = VELMORIX_BINARY_DIR "/holdd/velmorix-holdd";

inline bool SwitchUser(uid_t uid, gid_t gid) {
  return uid == 0 ||
         (::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0);
}
inline bool SwitchUser(uid_t uid) { return SwitchUser(uid, uid); }

// The service on `socket`; `prefix` runs before it (e.g. setpriv and its
// options). Ready once it said so; `why` tells why not.
class HoldService {
 public:
  HoldService(const std::filesystem::path& socket, const std::filesystem::path& errFile,
              std::vector<std::string> prefix = {}, const std::vector<std::string>& options = {})
      : socket_(socket), err_(errFile) {
    prefix.push_back(kHolddBinary);
    prefix.push_back("--socket");
    prefix.push_back(socket.string());
    prefix.insert(prefix.end(), options.begin(), options.end());
    child_ = std::make_unique<Child>(prefix, std::vector<std::string>{"PATH=/usr/bin:/bin"}, errFile);
    ready_ = child_->ReadLine() == "velmorix-holdd: listening on " + socket.string();
  }
  bool ready() const { return ready_; }
  std::string why() const { return "velmorix-holdd did not start: " + Log(); }
  std::string Log() const {
    std::ifstream in(err_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  pid_t pid() const { return child_->pid(); }
  int Stop(int signal = SIGTERM) { return child_->Stop(signal); }
  const std::filesystem::path& socket() const { return socket_; }

 private:
  std::filesystem::path socket_, err_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

inline int ConnectHoldd(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// One request and its answer as "ok", "refused STATUS REASON" or "gone".
inline std::string Ask(int sock, holdproto::Op op, int fd, std::uint32_t seq = 1) {
  if (!holdproto::SendRequest(sock, {op, seq}, fd)) return "gone";
  char b[holdproto::kMaxAnswer + 1];
  const ssize_t n = ::recv(sock, b, sizeof b, 0);
  if (n <= 0) return "gone";
  const auto a = holdproto::ParseAnswer(b, static_cast<std::size_t>(n));
  if (!a || a->seq != seq) return "bad answer";
  if (a->status == holdproto::Status::Ok) return "ok";
  return "refused " + std::to_string(static_cast<int>(a->status)) + " " + a->reason;
}

// True once the service has closed the connection.
inline bool Gone(int sock) {
  char b[64];
  return ::recv(sock, b, sizeof b, 0) == 0;
}

// A client of the service in a forked process as `uid`, driven by one-line
// commands, each answered by one line:
//   hold MODE PATH     MODE r, rw, w or path (O_PATH); also opens FIFOs
//   release PATH
//   read PATH          the client's own read: ok, or the errno's name
//   fork               a child that ends normally at once (keeps nothing)
//   fork-keep          a child that keeps the socket until killed
//   kill-forked        ends that child
//   send HEX [fds]     raw bytes with `fds` descriptors of /dev/null; then
//                      "gone" when the service ended the connection, else "open"
//   open MODE PATH     opens PATH (MODE r or rw) and keeps the descriptor; kept
//                      ones are never closed by the client, since a close may
//                      wait on its file system
//   hold-last          holds the last kept descriptor
//   lease              a write lease on the last kept descriptor, SIGIO ignored
//   lease-release      gives it up: ok while it still stood, else the errno's name
//   send-holds N MODE PATH  N hold requests of PATH sent at once, no answer read: "sent"
//   answers N          reads N answers: "N in order: ANSWER[ | ANSWER...]" (each
//                      distinct answer once), or which one came out of order
//   answers-ready      how many of them have come so far, without waiting
//   flood MODE PATH    a child that asks to hold PATH over and over on this
//                      connection (16 requests ahead of their answers), until killed
// `setup` runs in the client's process as `uid`, before it connects (e.g. to
// enter namespaces of its own); a non-empty result is why it failed.
class HoldClient {
 public:
  HoldClient(const std::filesystem::path& socket, uid_t uid, std::function<std::string()> setup = {})
      : HoldClient(socket, uid, uid, std::move(setup)) {}
  HoldClient(const std::filesystem::path& socket, uid_t uid, gid_t gid,
             std::function<std::string()> setup = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // its own forks die with it
      ::close(in[1]);
      ::close(out[0]);
      ::_exit(Serve(socket, uid, gid, in[0], out[1], setup));
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    greeting_ = ReadLine();
    connected_ = greeting_ == "connected";
  }
  ~HoldClient() {
    if (killed_ > 0) ::kill(-killed_, SIGKILL);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(in_);
    ::close(out_);
  }
  HoldClient(const HoldClient&) = delete;
  HoldClient& operator=(const HoldClient&) = delete;

  bool connected() const { return connected_; }
  const std::string& greeting() const { return greeting_; }
  pid_t pid() const { return pid_; }
  std::string Do(const std::string& command) {
    const std::string l = command + "\n";
    if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "no client";
    return ReadLine();
  }
  // Killed and left a zombie: its parent (this process) has not reaped it
  // when this returns, so nothing about it is gone but its life.
  void KillLeavingZombie() {
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void Kill(int signal) {
    ::kill(pid_, signal);
    if (signal == SIGKILL) {
      ::waitpid(pid_, nullptr, 0);
      killed_ = pid_;
      pid_ = -1;
    }
  }

 private:
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  static int Serve(const std::filesystem::path& socket, uid_t uid, gid_t gid, int in, int out,
                   const std::function<std::string()>& setup) {
    auto say = [out](const std::string& s) {
      const std::string l = s + "\n";
      return ::write(out, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    };
    if (!SwitchUser(uid, gid)) return say("cannot switch") ? 77 : 77;
    if (setup) {
      const std::string failed = setup();
      if (!failed.empty()) return say("setup failed: " + failed) ? 77 : 77;
    }
    std::vector<int> keptFds;
    const int sock = ConnectHoldd(socket);
    if (!say(sock >= 0 ? "connected" : std::string("no connection: ") + std::strerror(errno))) return 1;
    std::uint32_t seq = 0, sentFrom = 1;
    std::vector<std::string> batch;  // answers of the last send-holds read so far
    std::string batchFault;
    pid_t kept = -1;
    std::string line;
    for (char c; ::read(in, &c, 1) == 1;) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      std::istringstream words(line);
      line.clear();
      std::string cmd, a, b;
      words >> cmd >> a;
      std::getline(words >> std::ws, b);
      std::string answer;
      if (cmd == "open") {
        const int fd = ::open(b.c_str(), (a == "rw" ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        answer = fd < 0 ? std::string("cannot open: ") + std::strerror(errno) : "ok";
        if (fd >= 0) keptFds.push_back(fd);
      } else if (cmd == "hold-last") {
        answer = keptFds.empty() ? "nothing kept" : Ask(sock, holdproto::Op::Hold, keptFds.back(), ++seq);
      } else if (cmd == "lease") {
        ::signal(SIGIO, SIG_IGN);
        answer = !keptFds.empty() && ::fcntl(keptFds.back(), F_SETLEASE, F_WRLCK) == 0
                     ? "ok"
                     : ::strerrorname_np(errno);
      } else if (cmd == "lease-release") {
        answer = !keptFds.empty() && ::fcntl(keptFds.back(), F_SETLEASE, F_UNLCK) == 0
                     ? "ok"
                     : ::strerrorname_np(errno);
      } else if (cmd == "hold" || cmd == "release") {
        const std::string& path = cmd == "hold" ? b : a;
        const std::string mode = cmd == "hold" ? a : "r";
        const int flags = mode == "rw" ? O_RDWR : mode == "w" ? O_WRONLY : mode == "path" ? O_PATH : O_RDONLY;
        const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
          answer = std::string("cannot open: ") + std::strerror(errno);
        } else {
          answer = Ask(sock, cmd == "hold" ? holdproto::Op::Hold : holdproto::Op::Release, fd, ++seq);
          ::close(fd);
        }
      } else if (cmd == "send-holds") {
        std::istringstream rest(b);
        std::string mode, path;
        rest >> mode;
        std::getline(rest >> std::ws, path);
        const int n = std::stoi(a);
        const int fd = ::open(path.c_str(), (mode == "rw" ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
        answer = fd < 0 ? std::string("cannot open: ") + std::strerror(errno) : "sent";
        for (int i = 0; fd >= 0 && i < n; ++i)
          if (!holdproto::SendRequest(sock, {holdproto::Op::Hold, ++seq}, fd)) answer = "gone";
        if (fd >= 0) ::close(fd);
        sentFrom = seq - static_cast<std::uint32_t>(n) + 1;
        batch.clear();
        batchFault.clear();
      } else if (cmd == "answers" || cmd == "answers-ready") {
        // Collects the batch's answers in order; "answers-ready" takes only
        // those already in and says how many of the batch are.
        const bool now = cmd == "answers-ready";
        const std::size_t n = now ? std::numeric_limits<std::size_t>::max() : std::stoul(a);
        while (batch.size() < n && batchFault.empty()) {
          char buf[holdproto::kMaxAnswer + 1];
          const ssize_t got = ::recv(sock, buf, sizeof buf, now ? MSG_DONTWAIT : 0);
          if (got < 0 && now && errno == EAGAIN) break;
          const auto an = got > 0 ? holdproto::ParseAnswer(buf, static_cast<std::size_t>(got)) : std::nullopt;
          if (!an)
            batchFault = "gone after " + std::to_string(batch.size());
          else if (an->seq != sentFrom + static_cast<std::uint32_t>(batch.size()))
            batchFault = "answer " + std::to_string(batch.size()) + " out of order";
          else
            batch.push_back(an->status == holdproto::Status::Ok
                                ? "ok"
                                : "refused " + std::to_string(static_cast<int>(an->status)) + " " +
                                      an->reason);
        }
        if (now) {
          answer = batchFault.empty() ? std::to_string(batch.size()) : batchFault;
        } else if (!batchFault.empty()) {
          answer = batchFault;
        } else {
          std::vector<std::string> seen;
          for (const std::string& one : batch)
            if (std::find(seen.begin(), seen.end(), one) == seen.end()) seen.push_back(one);
          answer = std::to_string(n) + " in order:";
          for (std::size_t i = 0; i < seen.size(); ++i) answer += (i ? " | " : " ") + seen[i];
          batch.clear();
          batchFault.clear();
        }
      } else if (cmd == "flood") {
        const pid_t flooder = ::fork();
        if (flooder == 0) Flood(sock, a, b);
        answer = flooder > 0 ? "ok" : "cannot fork";
      } else if (cmd == "read") {
        const int fd = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
        char x;
        answer = fd >= 0 && ::read(fd, &x, 1) == 1 ? "ok" : ::strerrorname_np(errno);
        if (fd >= 0) ::close(fd);
      } else if (cmd == "fork") {
        const pid_t p = ::fork();
        if (p == 0) std::exit(0);
        ::waitpid(p, nullptr, 0);
        answer = "ok";
      } else if (cmd == "fork-keep") {
        kept = ::fork();
        if (kept == 0) {
          for (;;) ::pause();
        }
        answer = "ok";
      } else if (cmd == "kill-forked") {
        ::kill(kept, SIGKILL);
        ::waitpid(kept, nullptr, 0);
        answer = "ok";
      } else if (cmd == "send") {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < a.size(); i += 2)
          bytes.push_back(static_cast<char>(std::stoi(a.substr(i, 2), nullptr, 16)));
        const int n = b.empty() ? 0 : std::stoi(b);
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        iovec iov{bytes.data(), bytes.size()};
        std::vector<char> control(CMSG_SPACE(sizeof(int) * 8), 0);
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (n > 0) {
          msg.msg_control = control.data();
          msg.msg_controllen = CMSG_SPACE(sizeof(int) * n);
          cmsghdr* cm = CMSG_FIRSTHDR(&msg);
          cm->cmsg_level = SOL_SOCKET;
          cm->cmsg_type = SCM_RIGHTS;
          cm->cmsg_len = CMSG_LEN(sizeof(int) * n);
          std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * n);
        }
        const bool sent = ::sendmsg(sock, &msg, MSG_NOSIGNAL) >= 0;
        for (const int fd : fds) ::close(fd);
        answer = !sent ? "gone" : Gone(sock) ? "gone" : "open";
      } else {
        answer = "unknown command " + cmd;
      }
      if (!say(answer)) return 1;
    }
    return 0;
  }

  // Holds `path` on `sock` without end, 16 requests ahead of
  // its answers (another process's: the client's own stays free).
  [[noreturn]] static void Flood(int sock, const std::string& mode, const std::string& path) {
    const int fd = ::open(path.c_str(), (mode == "rw" ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    std::uint32_t seq = 1u << 30;
    for (int ahead = 0;; --ahead) {
      for (; fd >= 0 && ahead < 16; ++ahead)
        if (!holdproto::SendRequest(sock, {holdproto::Op::Hold, ++seq}, fd)) ::_exit(0);
      char buf[holdproto::kMaxAnswer + 1];
      if (fd < 0 || ::recv(sock, buf, sizeof buf, 0) <= 0) ::_exit(0);
    }
  }

  pid_t pid_ = -1, killed_ = -1;
  int in_ = -1, out_ = -1;
  bool connected_ = false;
  std::string greeting_;
};

enum class Access { Read, Exec };

// Another process as `uid` reads one byte of `file`, or starts it: "ok",
// or the errno's name. It ends before this returns (no clock involved).
inline std::string TryAs(uid_t uid, gid_t gid, Access access, const std::filesystem::path& file) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    auto tell = [&](const char* s) {
      (void)::write(p[1], s, std::strlen(s));
      ::_exit(0);
    };
    if (!SwitchUser(uid, gid)) tell("cannot switch");
    if (access == Access::Read) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      char b;
      tell(fd >= 0 && ::read(fd, &b, 1) == 1 ? "ok" : ::strerrorname_np(errno));
    }
    char* const argv[] = {const_cast<char*>(file.c_str()), nullptr};
    char* const envp[] = {nullptr};
    ::execve(file.c_str(), argv, envp);
    tell(::strerrorname_np(errno));
  }
  ::close(p[1]);
  std::string out;
  char b[64];
  for (ssize_t n; (n = ::read(p[0], b, sizeof b)) > 0;) out.append(b, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A started script that exits 0 is a start that was admitted.
  if (out.empty() && WIFEXITED(status) && WEXITSTATUS(status) == 0) return "ok";
  return out.empty() ? "died" : out;
}

inline std::string TryAs(uid_t uid, Access access, const std::filesystem::path& file) {
  return TryAs(uid, uid, access, file);
}

// How far StackBindMounts got.
struct BindStack {
  int mounts = 0;
  std::chrono::milliseconds read{0};  // one full read of the process's mountinfo at the end
  std::string failed;                 // why it could not start
};

// In the calling process, as an unprivileged user: a user and mount
// namespace of its own, and bind mounts of `folder` stacked on `folder`,
// each line of whose mountinfo then walks the stack below it. Goes on until
// a full read of the process's mountinfo takes `slow`, `most` are stacked or
// `within` has passed.
inline BindStack StackBindMounts(const std::filesystem::path& folder, int most, std::chrono::seconds within,
                                 std::chrono::milliseconds slow) {
  using Clock = std::chrono::steady_clock;
  BindStack out;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // Switched from root, the process is not dumpable, and its /proc files
  // (uid_map among them) stay root's.
  ::prctl(PR_SET_DUMPABLE, 1);
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    out.failed = std::string("unshare: ") + std::strerror(errno);
    return out;
  }
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << "0 " + std::to_string(uid) + " 1";
  std::ofstream("/proc/self/gid_map") << "0 " + std::to_string(gid) + " 1";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    out.failed = std::string("private /: ") + std::strerror(errno);
    return out;
  }
  auto timeRead = [] {
    const auto start = Clock::now();
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    char b[65536];
    while (fd >= 0 && ::read(fd, b, sizeof b) > 0) {
    }
    if (fd >= 0) ::close(fd);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  };
  const auto end = Clock::now() + within;
  while (out.mounts < most && Clock::now() < end) {
    for (int i = 0; i < 500 && out.mounts < most; ++i, ++out.mounts)
      if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        if (out.mounts == 0) out.failed = std::string("bind mount: ") + std::strerror(errno);
        most = out.mounts;  // the kernel's mount-max
        break;
      }
    if (out.mounts >= 4000 && (out.read = timeRead()) >= slow) break;
  }
  out.read = timeRead();
  return out;
}

// A user namespace of `owner`'s whose ids 0..count-1 are the machine's
// base..base+count-1: mapped by root, as newuidmap maps a user's
// subordinate ids from /etc/subuid. A process of the owner's keeps it.
class SubIdNamespace {
 public:
  SubIdNamespace(uid_t owner, gid_t ownerGid, uid_t base, unsigned count) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    keeper_ = ::fork();
    if (keeper_ == 0) {
      ::close(ready[0]);
      const char ok =
          SwitchUser(owner, ownerGid) && ::prctl(PR_SET_DUMPABLE, 1) == 0 && ::unshare(CLONE_NEWUSER) == 0
              ? 'y'
              : 'n';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 'n';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    if (ok != 'y') {
      why_ = "the owner's process could not unshare its user namespace";
      return;
    }
    const std::string map = "0 " + std::to_string(base) + " " + std::to_string(count);
    for (const char* file : {"uid_map", "gid_map"}) {
      std::ofstream out("/proc/" + std::to_string(keeper_) + "/" + file);
      out << map;
      out.flush();
      if (!out) why_ = std::string("root cannot write the namespace's ") + file;
    }
  }
  ~SubIdNamespace() {
    if (keeper_ > 0) {
      ::kill(keeper_, SIGKILL);
      ::waitpid(keeper_, nullptr, 0);
    }
  }
  SubIdNamespace(const SubIdNamespace&) = delete;
  SubIdNamespace& operator=(const SubIdNamespace&) = delete;

  const std::string& why() const { return why_; }  // empty when it stands
  // A HoldClient's setup (run as the owner): enters the namespace as its id `inner`.
  std::function<std::string()> As(uid_t inner) const {
    const pid_t keeper = keeper_;
    return [keeper, inner]() -> std::string {
      const int ns = ::open(("/proc/" + std::to_string(keeper) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return std::string("open the namespace: ") + std::strerror(errno);
      if (::setns(ns, CLONE_NEWUSER) != 0) return std::string("setns: ") + std::strerror(errno);
      ::close(ns);
      if (::setresgid(inner, inner, inner) != 0 || ::setresuid(inner, inner, inner) != 0)
        return std::string("become ") + std::to_string(inner) + ": " + std::strerror(errno);
      return {};
    };
  }

 private:
  pid_t keeper_ = -1;
  std::string why_;
};

}  // namespace testsupport
