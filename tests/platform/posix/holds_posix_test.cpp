// Holds seen from another process, through the file layer and the hold
// service on a temporary socket: forked children as root and as nobody.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "contain/modLock.h"
#include "platform/kernel_holds.h"
#include "platform/posix/holds.h"
#include "platform/win32_file_api.h"
#include "support/hold_client_posix.h"
#include "support/holdd_posix.h"
#include "support/modules.h"
#include "support/patience.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Exit codes a child hands back to InChild. kCannotSwitch marks a child that could not become the
// wanted user, which the tests turn into a skip rather than a failure.
enum Outcome { kAllowed = 0, kRefused = 1, kOtherError = 2, kCannotSwitch = 77 };
enum class Action { Read, Exec, Write, Unlink };

const char* Name(Action a) {
  switch (a) {
    case Action::Read:
      return "read";
    case Action::Exec:
      return "exec";
    case Action::Write:
      return "write";
    case Action::Unlink:
      return "unlink";
  }
  return "?";
}

// Only EPERM and EACCES count as a refusal. A missing file or any other error (ENOENT, say)
// becomes kOtherError, so it never passes for a hold.
int Refusal(int err) { return err == EPERM || err == EACCES ? kRefused : kOtherError; }

// Runs in the child: only calls that are safe after fork.
int Act(Action action, const char* path) {
  // Each case maps the system call's result onto an Outcome. A read counts as allowed only when
  // one byte actually comes back, not when the open alone succeeds.
  switch (action) {
    case Action::Read: {
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Refusal(errno);
      char b;
      return ::read(fd, &b, 1) == 1 ? kAllowed : Refusal(errno);
    }
    case Action::Exec: {
      // The script gets its own path as argv[0] and an empty environment.
      char* const argv[] = {const_cast<char*>(path), nullptr};
      char* const envp[] = {nullptr};
      ::execve(path, argv, envp);
      // execve returns only on failure. On success the script's exit 0 becomes the child's status,
      // which equals kAllowed.
      return Refusal(errno);
    }
    case Action::Write: {
      const int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) return Refusal(errno);
      // The appended "#\n" lands after exit 0 as a shell comment line, so the script still runs
      // and exits 0 in later exec checks.
      return ::write(fd, "#\n", 2) == 2 ? kAllowed : Refusal(errno);
    }
    case Action::Unlink:
      return ::unlink(path) == 0 ? kAllowed : Refusal(errno);
  }
  // Reached only for an Action value outside the enum.
  return kOtherError;
}

int InChild(uid_t uid, Action action, const fs::path& path) {
  // The child switches user, acts and leaves with _exit, so the test process's atexit handlers
  // never run in it. The parent blocks until the child ends.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // a hold that never answers must not hang the suite
    if (!testsupport::SwitchUser(uid)) ::_exit(kCannotSwitch);
    ::_exit(Act(action, path.c_str()));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports 100 plus the signal number. For example, SIGALRM (14) from
  // the 20-second alarm gives 114, which matches no Outcome and so fails the comparison.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The test process is the monitor: the client connects once per process.
class KernelHolds : public testsupport::ModulesTest, public ::testing::WithParamInterface<uid_t> {
 protected:
  // One service serves the whole suite. If it is not ready, why keeps its reason and started stays
  // false, so SetUp skips every test. The socket variable is set before StartKernelHolds so the
  // client finds this service.
  static void SetUpTestSuite() {
    service_dir = new testsupport::TempDir;
    StartService();
    if (!service->ready()) {
      why = service->why();
      return;
    }
    ::setenv("VELMORIX_HOLDD_SOCKET", Socket().c_str(), 1);
    started = platform::StartKernelHolds(&why);
  }
  static void TearDownTestSuite() {
    delete service;
    delete service_dir;
  }
  static fs::path Socket() { return service_dir->path() / "holdd.sock"; }
  // Deletes any earlier service first, so a second call after Stop starts a fresh service on the
  // same socket path.
  static void StartService() {
    delete service;
    service = new testsupport::HoldService(Socket(), service_dir->path() / "holdd.err");
  }

  void SetUp() override {
    ModulesTest::SetUp();
    if (!started) GTEST_SKIP() << "kernel holds not available: " << why;
    // Opening the per-test directory to everyone lets the nobody child reach the scripts, so a
    // refusal comes from a hold and not from directory modes.
    fs::permissions(dir.path(), fs::perms::all);
  }

  // The lock table's deeds, once the service has answered them.
  static bool Lock(const fs::path& p) { return modLock::LockFile(p) && testsupport::SettleHolds(); }
  // Expects the service to settle after releasing, so a later allowed read shows the hold is gone
  // rather than a race.
  static void UnlockAll() {
    modLock::UnlockAll();
    EXPECT_TRUE(testsupport::SettleHolds());
  }

  fs::path Script(const std::string& name) {
    const fs::path p = dir.Write(name, "#!/bin/sh\nexit 0\n");
    // All permission bits let any user read, run and write the script, so mode bits never refuse
    // an action the hold should decide.
    fs::permissions(p, fs::perms::all);
    return p;
  }

  // A round trip of another client: the service has handled everything
  // that happened before.
  static void Barrier() {
    const int sock = testsupport::ConnectHoldd(Socket());
    ASSERT_GE(sock, 0);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // /dev/null is never held, so the service's answer must start with "refused", and rfind at
    // position 0 tests that prefix. Any answer on this second connection shows that earlier
    // messages were handled.
    EXPECT_EQ(testsupport::Ask(sock, holdproto::Op::Release, fd).rfind("refused", 0), 0u);
    ::close(fd);
    ::close(sock);
  }

  // The static members are shared by all tests of the suite, while dir is a fresh directory for
  // each test.
  static inline bool started = false;
  static inline std::string why;
  static inline testsupport::TempDir* service_dir = nullptr;
  static inline testsupport::HoldService* service = nullptr;
  testsupport::TempDir dir;
};

TEST_P(KernelHolds, OthersMayWriteAndDeleteButNeitherReadNorStart) {
  const uid_t uid = GetParam();
  const fs::path held = Script("held.sh");
  const fs::path doomed = Script("doomed.sh");
  // Reading before any hold proves the child can switch users and reach the file, so later
  // refusals are the hold's doing.
  const int before = InChild(uid, Action::Read, held);
  if (before == kCannotSwitch) GTEST_SKIP() << "cannot switch to user " << uid;
  ASSERT_EQ(before, kAllowed) << "before the hold";
  ASSERT_TRUE(Lock(held));
  ASSERT_TRUE(Lock(doomed));
  struct Case {
    Action action;
    const fs::path* path;
    int outcome;
  } whileHeld[] = {
      {Action::Read, &held, kRefused},     {Action::Exec, &held, kRefused},
      {Action::Write, &held, kAllowed},    {Action::Read, &held, kRefused},  // the write opened no way in
      {Action::Unlink, &doomed, kAllowed},
  };
  // Each case runs in a fresh child. The second Read after the Write shows that opening for
  // writing does not lift the hold.
  for (const auto& c : whileHeld) EXPECT_EQ(InChild(uid, c.action, *c.path), c.outcome) << Name(c.action);
  EXPECT_FALSE(fs::exists(doomed));
  UnlockAll();
  // After UnlockAll has settled, the same child actions succeed again.
  for (Action a : {Action::Read, Action::Exec})
    EXPECT_EQ(InChild(uid, a, held), kAllowed) << Name(a) << " after release";
}

TEST_P(KernelHolds, OurOwnProcessIsNeverStoppedByTheKernel) {
  const fs::path held = Script("own.sh");
  ASSERT_TRUE(Lock(held));
  // Reading the whole held file here checks that the test process itself is not blocked by its own
  // hold.
  std::ifstream in(held, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "#!/bin/sh\nexit 0\n");
}

// The kernel mark lives as long as any handle that shares no reading and
// asked for it.
TEST_P(KernelHolds, MarkLastsUntilTheLastNonSharingHandleCloses) {
  using namespace platform::win32api;
  const uid_t uid = GetParam();
  const fs::path p = Script("two.sh");
  const DWORD access = SYNCHRONIZE | FILE_WRITE_DATA;
  // The share mode leaves out FILE_SHARE_READ, which is what makes each handle ask for a kernel
  // mark.
  const DWORD share = FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE a = CreateFileW(p.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  const HANDLE b = CreateFileW(p.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Two holds on one file: closing a leaves b holding, so the read stays refused until b closes
  // too.
  platform::RequestKernelHold(a);
  platform::RequestKernelHold(b);
  ASSERT_TRUE(testsupport::SettleHolds());
  EXPECT_EQ(InChild(uid, Action::Read, p), kRefused);
  CloseHandle(a);
  ASSERT_TRUE(testsupport::SettleHolds());
  EXPECT_EQ(InChild(uid, Action::Read, p), kRefused) << "one holder is left";
  CloseHandle(b);
  ASSERT_TRUE(testsupport::SettleHolds());
  EXPECT_EQ(InChild(uid, Action::Read, p), kAllowed);
}

// A child forked without exec shares the connection: whatever it does
// (releasing, ending normally) must not end its parent's holds.
TEST_P(KernelHolds, AForkedChildThatEndsLeavesTheHoldsAlone) {
  const fs::path p = Script("forked.sh");
  ASSERT_TRUE(Lock(p));
  const pid_t child = ::fork();
  if (child == 0) {
    // The forked child shares the parent's connection, so its UnlockAll and exit handlers talk
    // over the same link the parent's holds came through.
    modLock::UnlockAll();
    std::exit(0);  // with the exit handlers
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Barrier makes sure the service has handled everything the child sent before the parent's hold
  // is checked.
  Barrier();
  EXPECT_EQ(InChild(GetParam(), Action::Read, p), kRefused);
  EXPECT_TRUE(platform::holds::Active());
}

TEST_P(KernelHolds, HoldsComeBackAfterTheServiceRestarts) {
  const fs::path p = Script("restart.sh");
  ASSERT_TRUE(Lock(p));
  ASSERT_EQ(InChild(GetParam(), Action::Read, p), kRefused);
  // With the service stopped, reads pass and Active reports false.
  service->Stop(SIGTERM);
  EXPECT_EQ(InChild(GetParam(), Action::Read, p), kAllowed) << "no service, no hold";
  EXPECT_FALSE(platform::holds::Active());
  StartService();
  ASSERT_TRUE(service->ready()) << service->why();
  // Reconnecting is the client's own business; this only bounds a miss.
  for (const auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
       !platform::holds::Active() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop waits up to kPatience for the client to reconnect on its own. The file locked before
  // the stop must then be held again without being locked anew.
  ASSERT_TRUE(platform::holds::Active());
  ASSERT_TRUE(testsupport::SettleHolds());
  EXPECT_EQ(InChild(GetParam(), Action::Read, p), kRefused) << "passed again";
  UnlockAll();
  EXPECT_EQ(InChild(GetParam(), Action::Read, p), kAllowed);
}

// Every test runs twice, as root (uid 0) and as uid 65534. The name generator gives "root" or
// "nobody" for the test names.
INSTANTIATE_TEST_SUITE_P(AsRootAndNobody, KernelHolds, ::testing::Values(uid_t{0}, uid_t{65534}),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("root") : std::string("nobody");
                         });

}  // namespace
