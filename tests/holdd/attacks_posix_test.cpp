// A local user against the service: each row tries one way to stall it,
// flood it or take a holder's place, with the attacker, the victim and a
// bystander as three different users. After every row the victim's held
// file is still refused to the bystander and to the attacker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "holdd/listener.h"
#include "holdd/policy.h"
#include "support/as_nobody_posix.h"
#include "support/holdd_posix.h"
#include "support/patience.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::Access;
using testsupport::HoldClient;
using testsupport::TryAs;

namespace {

const uid_t kAttacker = testsupport::kAttacker.uid;
const uid_t kVictim = testsupport::kVictim.uid;
const uid_t kBystander = testsupport::kBystander.uid;

// Each user's own group, which differs from its uid, so that a check of the
// wrong one of the two fails.
gid_t GidOf(uid_t uid) {
  for (const auto& u : {testsupport::kAttacker, testsupport::kVictim, testsupport::kBystander})
    if (u.uid == uid) return u.gid;
  return uid;
}
const std::string kScript = "#!/bin/sh\nexit 0\n";
const char* kStallfs = VELMORIX_BINARY_DIR "/tests/velmorix-test-stallfs";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits for a line another process writes; this only bounds a lost one.
bool WaitForText(const fs::path& p, const std::string& text) {
  for (const auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
       std::chrono::steady_clock::now() < end;) {
    if (Slurp(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// True once `pid` waits for a permission answer (or has ended).
bool WaitsOnFanotify(pid_t pid) {
  for (const auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
       std::chrono::steady_clock::now() < end;) {
    const std::string wchan = Slurp("/proc/" + std::to_string(pid) + "/wchan");
    if (wchan.find("fanotify") != std::string::npos) return true;
    if (::kill(pid, 0) != 0 ||
        Slurp("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A read as `uid` in a process of its own, whose pid is known while it runs.
class Reader {
 public:
  Reader(uid_t uid, const fs::path& file) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const char* out = "cannot switch";
      if (testsupport::SwitchUser(uid, GidOf(uid))) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        char b;
        out = fd >= 0 && ::read(fd, &b, 1) == 1 ? "ok" : ::strerrorname_np(errno);
      }
      (void)!::write(pipe_[1], out, std::strlen(out));
      ::_exit(0);
    }
    ::close(pipe_[1]);
  }
  pid_t pid() const { return pid_; }
  std::string Result() {
    std::string out;
    char b[64];
    for (ssize_t n; (n = ::read(pipe_[0], b, sizeof b)) > 0;) out.append(b, static_cast<std::size_t>(n));
    ::close(pipe_[0]);
    ::waitpid(pid_, nullptr, 0);
    return out;
  }

 private:
  int pipe_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// The lease on `file` is being broken and has not timed out yet: the
// kernel lists it as "LEASE  BREAKING" until then, "ACTIVE" after.
bool LeaseStillBreaking(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream in("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(in, line);)
    if (line.find("LEASE") != std::string::npos && line.find("BREAKING") != std::string::npos &&
        line.find(inode) != std::string::npos)
      return true;
  return false;
}

// Kernels from 6.14 keep pid_max per pid namespace.
bool PidMaxPerNamespace() {
  utsname u{};
  int major = 0, minor = 0;
  return ::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
         (major > 6 || (major == 6 && minor >= 14));
}

// A skip where the machine cannot do it, a failure otherwise.
#define ADD_FAILURE_OR_SKIP(why, canSkip) \
  do {                                    \
    if (canSkip) GTEST_SKIP() << (why);   \
    ADD_FAILURE() << (why);               \
    return;                               \
  } while (false)

class HolddAttacks;
struct Attack {
  const char* name;
  void (HolddAttacks::*run)();
};
void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

class HolddAttacks : public ::testing::TestWithParam<Attack> {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms::all);
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
    service_ = std::make_unique<testsupport::HoldService>(
        socket(), dir_.path() / "holdd.err",
        std::vector<std::string>{"/usr/bin/setpriv", "--no-new-privs", "--inh-caps=-all",
                                 "--bounding-set=-all,+sys_admin,+dac_read_search,+sys_ptrace", "--"});
    if (!service_->ready()) GTEST_SKIP() << service_->why();
    victimsFile_ = File("victims.sh", kVictim, fs::perms(0755));
  }

  void TearDown() override {
    if (service_ && service_->ready()) {
      ::kill(service_->pid(), SIGCONT);
      // Whatever the row did, the victim's hold stands and holds.
      if (!victim_) {
        victim_ = Client(kVictim);
        EXPECT_EQ(victim_->Do("hold r " + victimsFile_.string()), "ok");
      }
      EXPECT_EQ(TryAs(kBystander, Access::Read, victimsFile_), "EPERM");
      EXPECT_EQ(TryAs(kAttacker, Access::Exec, victimsFile_), "EPERM");
      EXPECT_EQ(victim_->Do("read " + victimsFile_.string()), "ok");
    }
  }

  fs::path socket() const { return dir_.path() / "holdd.sock"; }

  fs::path File(const std::string& name, uid_t owner, fs::perms mode = fs::perms(0755)) {
    const fs::path p = dir_.Write(name, kScript);
    EXPECT_EQ(::chown(p.c_str(), owner, GidOf(owner)), 0);
    fs::permissions(p, mode);
    return p;
  }

  fs::path Folder(const std::string& name, uid_t owner) {
    const fs::path p = dir_.path() / name;
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), owner, GidOf(owner)), 0);
    return p;
  }

  std::unique_ptr<HoldClient> Client(uid_t uid, std::function<std::string()> setup = {}) {
    auto c = std::make_unique<HoldClient>(socket(), uid, GidOf(uid), std::move(setup));
    EXPECT_TRUE(c->connected()) << c->greeting();
    return c;
  }

  void VictimHolds() {
    victim_ = Client(kVictim);
    ASSERT_EQ(victim_->Do("hold r " + victimsFile_.string()), "ok");
  }

  // The attacker's own mounts: FUSE (the stalling daemon) in a user and
  // mount namespace of its own, an overlay on it. Run in the attacker's
  // client before it connects. Empty, with `why` set, where FUSE cannot work.
  //
  // The attacker reaches the FUSE device through a node of the test's own
  // (mode 0666, as udev sets /dev/fuse on a desktop), so that the rows run
  // the same where /dev/fuse itself is 0600. The device must be opened
  // inside the attacker's namespace (the kernel takes a FUSE mount's device
  // only from an opener of the mounting namespace), so the attacker opens
  // it, mounts with its descriptor and hands it to the daemon as /dev/fd/N.
  std::function<std::string()> StackedMounts(std::string& why) {
    struct stat dev {};
    if (::stat("/dev/fuse", &dev) != 0 || !S_ISCHR(dev.st_mode)) {
      why = "this machine has no /dev/fuse";
      return {};
    }
    if (::access(kStallfs, X_OK) != 0) {
      why = std::string(kStallfs) + " was not built (libfuse3-dev is missing)";
      return {};
    }
    const fs::path base = Folder("stack", kAttacker);
    Folder("stack/fuse", kAttacker);
    Folder("stack/overlay", kAttacker);
    Folder("stack/empty", kAttacker);
    daemonOut_ = base / "daemon.out";
    const fs::path node = base / "fuse-device";
    if (::mknod(node.c_str(), S_IFCHR | 0600, dev.st_rdev) != 0 || ::chmod(node.c_str(), 0666) != 0) {
      why = "cannot make a node of the FUSE device in " + base.string() + ": " + std::strerror(errno);
      return {};
    }
    return [base, node] {
      const uid_t uid = ::getuid();
      const gid_t gid = ::getgid();
      // Switched from root, the process is not dumpable, and its /proc files
      // (uid_map among them) stay root's.
      ::prctl(PR_SET_DUMPABLE, 1);
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
      auto put = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
      put("/proc/self/setgroups", "deny");
      put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("private /");
      const int device = ::open(node.c_str(), O_RDWR);
      if (device < 0) return "the FUSE device: " + node.string() + ": " + std::strerror(errno);
      const std::string fuseOptions = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0";
      if (::mount("velmorix-test-stallfs", (base / "fuse").c_str(), "fuse.velmorix-test-stallfs",
                  MS_NOSUID | MS_NODEV, fuseOptions.c_str()) != 0)
        return std::string("FUSE mount: ") + std::strerror(errno);
      const pid_t daemon = ::fork();
      if (daemon == 0) {
        const int out = ::open((base / "daemon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const std::string mounted = "/dev/fd/" + std::to_string(device);
        ::execl(kStallfs, kStallfs, mounted.c_str(), "-f", "-s", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(device);
      std::ofstream(base / "daemon.pid") << daemon;
      if (!WaitForText(base / "daemon.out", "ready"))
        return "the FUSE daemon did not start: " + Slurp(base / "daemon.out");
      const std::string options = "lowerdir=" + (base / "fuse").string() + ":" + (base / "empty").string();
      if (::mount("overlay", (base / "overlay").c_str(), "overlay", 0, options.c_str()) != 0)
        return std::string("overlay: ") + std::strerror(errno);
      return std::string();
    };
  }

  // The attacker's client on its stacked mounts; the row skips only where
  // the kernel gives no user namespace, and fails on any other setup fault.
  // Null when the row cannot go on; the row is then skipped or failed, with
  // the reason, before it asserts anything of its own.
  void StackedAttacker(std::unique_ptr<HoldClient>& attacker) {
    std::string why;
    auto setup = StackedMounts(why);
    if (!setup) ADD_FAILURE_OR_SKIP(why, why == "this machine has no /dev/fuse");
    auto c = std::make_unique<HoldClient>(socket(), kAttacker, GidOf(kAttacker), setup);
    const std::string& said = c->greeting();
    const bool noNamespaces = said.rfind("setup failed: unshare: ", 0) == 0;
    if (!c->connected())
      ADD_FAILURE_OR_SKIP(
          said + (noNamespaces ? " (this kernel gives unprivileged users no user namespace)" : ""),
          noNamespaces);
    attacker = std::move(c);
  }

  // `command` of `client`, or "no answer" once only a hang could have kept
  // it (the client is then killed, which ends its wait).
  static std::string DoWithin(HoldClient& client, const std::string& command) {
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> got = answer->get_future();
    std::thread([&client, command, answer] { answer->set_value(client.Do(command)); }).detach();
    if (got.wait_for(testsupport::kPatience) == std::future_status::ready) return got.get();
    client.Kill(SIGKILL);
    got.wait();
    return "no answer";
  }

  // How many of `pid`'s descriptors are open on `file`.
  static int DescriptorsOf(pid_t pid, const fs::path& file) {
    int n = 0;
    std::error_code e;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", e)) {
      std::error_code gone;
      if (fs::read_symlink(fd.path(), gone) == file) ++n;
    }
    return n;
  }

  pid_t Daemon() {
    pid_t pid = -1;
    std::ifstream(dir_.path() / "stack/daemon.pid") >> pid;
    return pid;
  }

 public:
  // A write lease on the attacker's held file, then its start: the kernel's
  // open of the event's file must not wait for the lease to break.
  void LeaseOnTheAttackersHeldFile() {
    const fs::path mine = File("leased.sh", kAttacker);
    auto attacker = Client(kAttacker);
    ASSERT_EQ(attacker->Do("open rw " + mine.string()), "ok");
    ASSERT_EQ(attacker->Do("hold-last"), "ok");
    ASSERT_EQ(attacker->Do("lease"), "ok");
    EXPECT_EQ(TryAs(kAttacker, Access::Exec, mine), "EPERM");
    VictimHolds();
    EXPECT_EQ(TryAs(kBystander, Access::Read, victimsFile_), "EPERM");
    EXPECT_TRUE(LeaseStillBreaking(mine)) << "answered only once the lease had been broken:\n"
                                          << Slurp("/proc/locks");
    EXPECT_EQ(attacker->Do("lease-release"), "ok");
  }

  void OverlayOnFuseIsRefusedAtHoldTime() {
    std::unique_ptr<HoldClient> attacker;
    StackedAttacker(attacker);
    if (!attacker) return;
    ASSERT_EQ(attacker->Do("open r " + (dir_.path() / "stack/overlay/f").string()), "ok");
    EXPECT_EQ(attacker->Do("hold-last"), "refused 4 on a file system that cannot be held (overlay)");
    ASSERT_EQ(attacker->Do("open r " + (dir_.path() / "stack/fuse/f").string()), "ok");
    EXPECT_EQ(attacker->Do("hold-last"),
              "refused 4 on a file system that cannot be held (fuse.velmorix-test-stallfs)");
  }

  // The daemon stops answering before the hold: the service must refuse it
  // without asking the stack anything, and answer the next user meanwhile.
  void StalledStackBeforeTheHold() {
    std::unique_ptr<HoldClient> attacker;
    StackedAttacker(attacker);
    if (!attacker) return;
    ASSERT_EQ(attacker->Do("open r " + (dir_.path() / "stack/overlay/f").string()), "ok");
    const pid_t daemon = Daemon();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGUSR1), 0);
    ASSERT_TRUE(WaitForText(daemonOut_, "armed"));
    // Should the service ask the stack after all, this ends the stall so
    // that the row fails instead of hanging.
    std::mutex m;
    std::condition_variable done;
    bool finished = false, ended = false;
    std::thread watchdog([&] {
      std::unique_lock lock(m);
      if (!done.wait_for(lock, testsupport::kPatience, [&] { return finished; })) {
        ended = true;
        ::kill(daemon, SIGUSR2);
      }
    });
    EXPECT_EQ(attacker->Do("hold-last"), "refused 4 on a file system that cannot be held (overlay)");
    VictimHolds();
    EXPECT_EQ(TryAs(kBystander, Access::Read, victimsFile_), "EPERM");
    const std::string asked = Slurp(daemonOut_);
    EXPECT_EQ(asked.find("stalled getattr"), std::string::npos) << asked;
    EXPECT_EQ(asked.find("stalled statfs"), std::string::npos) << asked;
    {
      std::lock_guard lock(m);
      finished = true;
    }
    done.notify_one();
    watchdog.join();
    EXPECT_FALSE(ended) << "the answers came only once the stall was ended";
    ::kill(daemon, SIGUSR2);
  }

  // With its closes stuck behind its own stalled daemon, the attacker is no
  // longer read from once 64 are outstanding; the victim is served all the
  // while, and the attacker again once the stall ends.
  void StuckClosesHoldUpOnlyTheirUser() {
    std::unique_ptr<HoldClient> attacker;
    StackedAttacker(attacker);
    if (!attacker) return;
    ASSERT_EQ(attacker->Do("open r " + (dir_.path() / "stack/overlay/f").string()), "ok");
    const pid_t daemon = Daemon();
    ASSERT_EQ(::kill(daemon, SIGUSR1), 0);
    ASSERT_TRUE(WaitForText(daemonOut_, "armed"));
    for (int i = 0; i < 64; ++i)
      ASSERT_EQ(attacker->Do("hold-last"), "refused 4 on a file system that cannot be held (overlay)") << i;
    ASSERT_TRUE(WaitForText(daemonOut_, "stalled flush")) << "the service's close waits on the stack";
    std::string late;
    std::thread more([&] { late = attacker->Do("hold-last"); });
    VictimHolds();
    EXPECT_EQ(TryAs(kBystander, Access::Read, victimsFile_), "EPERM");
    ::kill(daemon, SIGUSR2);
    more.join();
    EXPECT_EQ(late, "refused 4 on a file system that cannot be held (overlay)");
  }

  // The service stopped, then more blocked readers than a bounded queue
  // takes: a reader that finds the queue full must wait, not pass.
  void TwentyThousandBlockedReaders() {
    constexpr int kReaders = 20000;
    const fs::path mine = File("swarmed", kAttacker, fs::perms(0644));
    auto attacker = Client(kAttacker);
    ASSERT_EQ(attacker->Do("hold r " + mine.string()), "ok");
    VictimHolds();
    ASSERT_EQ(::kill(service_->pid(), SIGSTOP), 0);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t swarm = ::fork();
    if (swarm == 0) {
      // Another of the attacker's processes: not the holder.
      if (!testsupport::SwitchUser(kAttacker, GidOf(kAttacker))) ::_exit(1);
      const int fd = ::open(mine.c_str(), O_RDONLY | O_CLOEXEC);
      static std::atomic<int> passed{0};
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, 64 * 1024);
      int started = 0;
      for (; started < kReaders; ++started) {
        pthread_t t;
        if (pthread_create(
                &t, &attr,
                [](void* arg) -> void* {
                  char b;
                  if (::pread(*static_cast<int*>(arg), &b, 1, 0) == 1) passed.fetch_add(1);
                  return nullptr;
                },
                const_cast<int*>(&fd)) != 0)
          break;
      }
      // Every reader either waits for its answer or has got one.
      for (;;) {
        int waiting = 0;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
          std::ifstream in(task.path() / "wchan");
          std::string w;
          in >> w;
          if (w.find("fanotify") != std::string::npos) ++waiting;
        }
        if (waiting + passed.load() >= started) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const std::string line = std::to_string(started) + " " + std::to_string(passed.load()) + "\n";
      (void)!::write(ready[1], line.data(), line.size());
      for (;;) ::pause();
    }
    ::close(ready[1]);
    std::string line;
    char c;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(ready[0]);
    int started = 0, passed = -1;
    std::sscanf(line.c_str(), "%d %d", &started, &passed);
    EXPECT_EQ(started, kReaders);
    EXPECT_EQ(passed, 0) << "readers of a held file passed while the service was stopped";
    Reader bystander(kBystander, victimsFile_), attackerReads(kAttacker, victimsFile_);
    EXPECT_TRUE(WaitsOnFanotify(bystander.pid()));
    EXPECT_TRUE(WaitsOnFanotify(attackerReads.pid()));
    // The swarm goes first: each answer wakes every waiting reader, so that
    // 20,000 of them would take the kernel minutes to answer.
    ::kill(swarm, SIGKILL);
    ::waitpid(swarm, nullptr, 0);
    ASSERT_EQ(::kill(service_->pid(), SIGCONT), 0);
    EXPECT_EQ(bystander.Result(), "EPERM");
    EXPECT_EQ(attackerReads.Result(), "EPERM");
  }

  // A holder dies and its pid goes to another process before the socket
  // side has taken the holder out of the table (here: never). The listener
  // alone must tell them apart. In a pid namespace of its own with a small
  // pid_max, so that the pid comes round again quickly.
  void KilledHoldersPidReused() {
    if (!PidMaxPerNamespace()) GTEST_SKIP() << "pid_max is not per pid namespace before Linux 6.14";
    const fs::path held = File("reused.sh", kVictim, fs::perms(0644));
    const std::string hostPidMax = Slurp("/proc/sys/kernel/pid_max");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t outer = ::fork();
    if (outer == 0) {
      if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(2);
      const pid_t init = ::fork();
      if (init != 0) {
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
      }
      auto say = [&](const std::string& s) {
        (void)!::write(out[1], s.data(), s.size());
        ::_exit(0);
      };
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", 0, nullptr) != 0)
        say("skip: no private /proc");
      { std::ofstream("/proc/sys/kernel/pid_max") << 400; }
      // Pids below 300 are not handed out again once the count wraps.
      for (int i = 0; i < 320; ++i)
        if (const pid_t p = ::fork(); p == 0)
          ::_exit(0);
        else if (p > 0)
          ::waitpid(p, nullptr, 0);
      holdd::Listener listener;
      std::string why;
      if (!listener.Start(&why)) say("skip: " + why);
      // Holders wait for a byte, then read the file once.
      auto holder = [&](int* cmd) {
        int p[2];
        if (::pipe(p) != 0) return pid_t(-1);
        const pid_t pid = ::fork();
        if (pid == 0) {
          char b;
          (void)!::read(p[0], &b, 1);
          const int fd = ::open(held.c_str(), O_RDONLY);
          ::_exit(fd >= 0 && ::read(fd, &b, 1) == 1 ? 0 : 1);
        }
        ::close(p[0]);
        *cmd = p[1];
        return pid;
      };
      int keepCmd = -1, deadCmd = -1;
      const pid_t keeper = holder(&keepCmd), dead = holder(&deadCmd);
      const int keeperPidfd = static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0));
      const int deadPidfd = static_cast<int>(::syscall(SYS_pidfd_open, dead, 0));
      const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      ::fstat(fd, &st);
      const holdd::FileKey key{st.st_dev, st.st_ino};
      if (!listener.Add(fd, key, keeper, keeperPidfd, &why) || !listener.Add(fd, key, dead, deadPidfd, &why))
        say("add: " + why);
      ::kill(dead, SIGKILL);
      ::waitpid(dead, nullptr, 0);
      // Not removed from the table: as if the death were not processed yet.
      std::string reused = "no reuse";
      for (int i = 0; i < 4000 && reused == "no reuse"; ++i) {
        int p[2];
        if (::pipe(p) != 0) break;
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::close(p[0]);
          const char* r = "other pid";
          if (::getpid() == dead && testsupport::SwitchUser(kAttacker, GidOf(kAttacker))) {
            const int f = ::open(held.c_str(), O_RDONLY);
            char b;
            r = f >= 0 && ::read(f, &b, 1) == 1 ? "ok" : ::strerrorname_np(errno);
          }
          (void)!::write(p[1], r, std::strlen(r));
          ::_exit(0);
        }
        ::close(p[1]);
        char b[32] = {};
        const ssize_t n = ::read(p[0], b, sizeof b - 1);
        ::close(p[0]);
        ::waitpid(pid, nullptr, 0);
        if (n > 0 && std::string(b) != "other pid") reused = b;
      }
      (void)!::write(keepCmd, "x", 1);
      int status = 0;
      ::waitpid(keeper, &status, 0);
      say("reused pid: " + reused +
          ", live holder: " + (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "refused"));
    }
    ::close(out[1]);
    std::string result;
    char b[128];
    for (ssize_t n; (n = ::read(out[0], b, sizeof b)) > 0;) result.append(b, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(outer, nullptr, 0);
    if (Slurp("/proc/sys/kernel/pid_max") != hostPidMax) {
      std::ofstream("/proc/sys/kernel/pid_max") << hostPidMax;
      ADD_FAILURE() << "the namespace's pid_max reached the host's";
    }
    if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "reused pid: EPERM, live holder: ok");
  }

  // A descriptor of no mount the client can see (here a pipe's) is refused
  // as such, unasked.
  void DescriptorOfNoVisibleMount() {
    const int sock = testsupport::ConnectHoldd(socket());
    ASSERT_GE(sock, 0);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    EXPECT_EQ(testsupport::Ask(sock, holdproto::Op::Hold, p[0]),
              "refused 4 on a file system that cannot be held (its mount is not among the client's)");
    ::close(p[0]);
    ::close(p[1]);
    ::close(sock);
  }

  // The per-user bounds are for users other than root: the system's own
  // clients are not turned away because of them.
  void RootClientsAreNotBoundedPerUser() {
    std::vector<std::unique_ptr<HoldClient>> roots;
    for (std::size_t i = 0; i <= holdd::kMaxClientsPerUser; ++i) roots.push_back(Client(0));
    EXPECT_EQ(roots.back()->Do("hold r " + File("roots", 0, fs::perms(0600)).string()), "ok");
  }

  // 5,000 malformed packets as fast as the service takes them, over one
  // connection after another: the log grows by a line or two, not by one
  // per packet.
  void MalformedInputAtFullSpeed() {
    VictimHolds();
    const std::size_t before = service_->Log().size();
    const fs::path sock = socket();
    const pid_t flood = ::fork();
    if (flood == 0) {
      if (!testsupport::SwitchUser(kAttacker, GidOf(kAttacker))) ::_exit(1);
      // In batches below the per-user bound on connections, each connection
      // kept until the service has ended it, so that every packet is read.
      for (int batch = 0; batch < 250; ++batch) {
        int socks[20];
        for (int& s : socks) {
          s = testsupport::ConnectHoldd(sock);
          if (s >= 0) (void)!::send(s, "\x01\x01\x00", 3, MSG_NOSIGNAL);
        }
        for (const int s : socks)
          if (s >= 0) {
            (void)testsupport::Gone(s);
            ::close(s);
          }
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(flood, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Round trips on fresh connections: the flood's connections came first.
    EXPECT_EQ(victim_->Do("hold r " + victimsFile_.string()), "ok");
    HoldClient probe(socket(), kBystander, GidOf(kBystander));
    EXPECT_EQ(probe.Do("hold r /dev/null"), "refused 1 not a regular file");
    const std::string grown = service_->Log().substr(before);
    EXPECT_LT(grown.size(), 1024u) << grown.substr(0, 2048);
    EXPECT_NE(grown.find("sent a malformed message"), std::string::npos) << "the first one is logged";
  }

  // The attacker's namespace stacks thousands of bind mounts on one folder,
  // so that each line of its mount table costs the kernel a walk down the
  // stack, and it queues holds of a file it opened before (whose mount is
  // not among the namespace's: the whole table is searched). Its judgements
  // run out of their budget, on its own judge: the victim is answered
  // meanwhile, and the attacker's answers come in their order.
  void StackedBindMountsCostOnlyTheirUser() {
    const fs::path mine = File("stacked-own", kAttacker, fs::perms(0644));
    const fs::path stack = Folder("binds", kAttacker);
    const fs::path said = dir_.path() / "stack.out";
    auto attacker = std::make_unique<HoldClient>(socket(), kAttacker, GidOf(kAttacker), [=] {
      const int fd = ::open(mine.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::dup2(fd, 100) != 100) return std::string("open ") + mine.string();
      // Until a full read of the table takes four budgets, within a bound.
      const auto r =
          testsupport::StackBindMounts(stack, 20000, std::chrono::seconds(60), 4 * holdd::kJudgementBudget);
      std::ofstream(said) << r.mounts << " " << r.read.count();
      return r.failed;
    });
    const std::string greeting = attacker->greeting();
    if (!attacker->connected()) {
      const bool noNamespaces = greeting.rfind("setup failed: unshare: ", 0) == 0;
      ADD_FAILURE_OR_SKIP(greeting + (noNamespaces ? " (no user namespaces for unprivileged users)" : ""),
                          noNamespaces);
    }
    int mounts = 0;
    long readMs = 0;
    std::ifstream(said) >> mounts >> readMs;
    RecordProperty("stacked", mounts);
    RecordProperty("mountinfo_ms", static_cast<int>(readMs));
    ASSERT_GE(mounts, 4000) << "too few mounts stacked to matter";
    // Judgements of a budget each: seconds of the attacker's own. More than
    // the service takes in at once from one user (16): the rest wait in the
    // attacker's socket, with their descriptors.
    constexpr int kQueued = 40;
    ASSERT_EQ(attacker->Do("send-holds " + std::to_string(kQueued) + " r /proc/self/fd/100"), "sent");
    victim_ = Client(kVictim);
    EXPECT_EQ(DoWithin(*victim_, "hold r " + victimsFile_.string()), "ok");
    // Not behind the attacker's queue: its answers are still coming.
    const std::string ready = attacker->Do("answers-ready");
    EXPECT_LT(std::stoi(ready), kQueued) << "the victim was answered only after the attacker's " << ready;
    EXPECT_EQ(TryAs(kBystander, Access::Read, victimsFile_), "EPERM");
    // By now the loop has turned many times: what it took in of the
    // attacker's requests (each with its descriptor) is all it will take.
    EXPECT_LE(DescriptorsOf(service_->pid(), mine), 16 + 2) << "the service took in every queued request";
    const std::string answers = DoWithin(*attacker, "answers " + std::to_string(kQueued));
    // A table that reads in under four budgets here may still be searched
    // within one by the service: then it is refused for its mount.
    if (std::chrono::milliseconds(readMs) >= 4 * holdd::kJudgementBudget)
      EXPECT_EQ(answers,
                std::to_string(kQueued) + " in order: refused 9 cannot tell its file system in time");
    else
      EXPECT_NE(answers.find(std::to_string(kQueued) + " in order: refused "), std::string::npos) << answers;
  }

  // One user's namespace of many uids (as /etc/subuid gives each user 65,536):
  // its connections and holds all count against the user who owns it, and
  // another user's connection and hold are not taken.
  void SubordinateIdsCountAgainstTheirOwner() {
    testsupport::SubIdNamespace ns(kAttacker, GidOf(kAttacker), 300000, 65536);
    ASSERT_EQ(ns.why(), "");
    const fs::path shared = Folder("shared", 0);
    fs::permissions(shared, fs::perms(0755));
    // Files anyone may write: held by whoever passes them open for writing.
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < holdproto::kMaxHoldsPerClient; ++i) {
      files.push_back(dir_.Write("shared/w" + std::to_string(i), "x"));
      fs::permissions(files.back(), fs::perms(0666));
    }
    std::vector<std::unique_ptr<HoldClient>> inside;
    for (std::size_t i = 0; i < holdd::kMaxClientsPerUser; ++i) {
      inside.push_back(std::make_unique<HoldClient>(socket(), kAttacker, GidOf(kAttacker), ns.As(1000 + i)));
      ASSERT_TRUE(inside.back()->connected()) << inside.back()->greeting();
      // Each is its own uid (300,000 + 1,000 + i) and stays connected.
      ASSERT_EQ(inside.back()->Do("hold r /dev/null"), "refused 1 not a regular file") << i;
    }
    HoldClient oneMore(socket(), kAttacker, GidOf(kAttacker), ns.As(5000));
    EXPECT_EQ(oneMore.Do("hold r /dev/null"), "gone") << "a 33rd connection of the attacker's namespace";
    HoldClient outside(socket(), kAttacker, GidOf(kAttacker));
    EXPECT_EQ(outside.Do("hold r /dev/null"), "gone") << "the attacker's own uid, past its namespace's 32";
    VictimHolds();
    // 4 x 301 holds from four of the namespace's uids: the user's 1,024 is the bound.
    std::size_t held = 0;
    std::string refusal;
    for (std::size_t c = 0; c < 4 && refusal.empty(); ++c)
      for (const fs::path& f : files) {
        const std::string a = inside[c]->Do("hold rw " + f.string());
        if (a != "ok") {
          refusal = a;
          break;
        }
        ++held;
      }
    EXPECT_EQ(held, holdd::kMaxHoldsPerUser);
    EXPECT_EQ(refusal, "refused 6 the client's user holds 1024 files already");
    HoldClient victimsSecond(socket(), kVictim, GidOf(kVictim));
    EXPECT_EQ(victimsSecond.Do("hold r " + File("victims-second", kVictim, fs::perms(0644)).string()), "ok");
    inside.clear();
  }

 protected:
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::HoldService> service_;
  std::unique_ptr<HoldClient> victim_;
  fs::path victimsFile_, daemonOut_;
};

TEST_P(HolddAttacks, OtherUsersHeldFilesStayRefused) { (this->*GetParam().run)(); }

INSTANTIATE_TEST_SUITE_P(
    Rows, HolddAttacks,
    ::testing::Values(
        Attack{"LeaseOnTheAttackersHeldFile", &HolddAttacks::LeaseOnTheAttackersHeldFile},
        Attack{"OverlayOnFuseIsRefusedAtHoldTime", &HolddAttacks::OverlayOnFuseIsRefusedAtHoldTime},
        Attack{"StalledStackBeforeTheHold", &HolddAttacks::StalledStackBeforeTheHold},
        Attack{"StuckClosesHoldUpOnlyTheirUser", &HolddAttacks::StuckClosesHoldUpOnlyTheirUser},
        Attack{"TwentyThousandBlockedReaders", &HolddAttacks::TwentyThousandBlockedReaders},
        Attack{"KilledHoldersPidReused", &HolddAttacks::KilledHoldersPidReused},
        Attack{"DescriptorOfNoVisibleMount", &HolddAttacks::DescriptorOfNoVisibleMount},
        Attack{"RootClientsAreNotBoundedPerUser", &HolddAttacks::RootClientsAreNotBoundedPerUser},
        Attack{"MalformedInputAtFullSpeed", &HolddAttacks::MalformedInputAtFullSpeed},
        Attack{"StackedBindMountsCostOnlyTheirUser", &HolddAttacks::StackedBindMountsCostOnlyTheirUser},
        Attack{"SubordinateIdsCountAgainstTheirOwner", &HolddAttacks::SubordinateIdsCountAgainstTheirOwner}),
    [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

}  // namespace
