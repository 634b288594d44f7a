// The link-swap attack on the real monitor, run as the attacker would: a
// user who may write the watched folder waits with inotify until the
// monitor has fingerprinted the bait (its close), then renames a link to a
// root-owned file, a FIFO or a device over it, hoping that the hold opens
// the link's target. The monitor must never open the target.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_posix.h"
#include "support/opens_posix.h"
#include "support/patience.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kDetected = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A";
const std::string kSignatures = "signatures\r\nBD0079914R102910492019018:Test.Bait|process test\r\n";
using testsupport::kPatience;

using testsupport::Child;
using testsupport::FileUri;

// The attacker, as user 65534: waits for the bait's first close, then renames
// a link to `target` over it. Says "ready" first and "swapped" at the end.
pid_t StartAttacker(const fs::path& bait, const fs::path& target, int out) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
      ::setresuid(65534, 65534, 65534) != 0)
    ::_exit(77);
  ::alarm(60);
  const int in = ::inotify_init1(IN_CLOEXEC);
  if (in < 0 || ::inotify_add_watch(in, bait.c_str(), IN_CLOSE_NOWRITE) < 0) ::_exit(2);
  (void)!::write(out, "ready\n", 6);
  alignas(inotify_event) char b[4096];
  if (::read(in, b, sizeof b) <= 0) ::_exit(3);
  const fs::path link = bait.parent_path() / ".swap";
  if (::symlink(target.c_str(), link.c_str()) != 0 || ::rename(link.c_str(), bait.c_str()) != 0) ::_exit(4);
  (void)!::write(out, "swapped\n", 8);
  ::_exit(0);
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST(LinkSwap, TheHoldNeverOpensTheLinksTarget) {
  const fs::path binary = VELMORIX_BINARY_DIR "/src/app/velmorix";
  const fs::path fake = VELMORIX_BINARY_DIR "/tools/velmorix-fake-filemanager";
  ASSERT_TRUE(fs::exists(binary) && fs::exists(fake));
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to play the attacker as user 65534 and make a device node";
  enum class Kind { kFile, kFifo, kDevice };
  const struct {
    const char* what;
    Kind kind;
  } cases[] = {{"root-owned file", Kind::kFile}, {"FIFO", Kind::kFifo}, {"device node", Kind::kDevice}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir tmp;
    fs::permissions(tmp.path(), fs::perms(0755));
    fs::create_directories(tmp.path() / "app");
    fs::copy_file(binary, tmp.path() / "app/velmorix");
    tmp.Write("app/Signature/main.db", kSignatures);
    fs::create_directories(tmp.path() / "run");
    fs::permissions(tmp.path() / "run", fs::perms::owner_all);

    // The target, root's own, readable by others.
    const fs::path target = tmp.path() / "target";
    if (c.kind == Kind::kFile) tmp.Write("target", "root's secret\n");
    if (c.kind == Kind::kFifo) {
      ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
    }
    if (c.kind == Kind::kDevice && ::mknod(target.c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0)
      GTEST_SKIP() << "cannot make a device node: " << std::strerror(errno);
    fs::permissions(target, fs::perms(0644));

    // The watched folder belongs to the attacker, and so does the bait.
    const fs::path folder = tmp.path() / "w/attack";
    const fs::path bait = tmp.Write("w/attack/bait", kDetected);
    tmp.Write("w/barrier/x", "plain\n");
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(bait.c_str(), 65534, 65534), 0);
    fs::permissions(tmp.path() / "w", fs::perms(0755));

    Child bus(testsupport::PrivateBusCommand(tmp.path() / "run/bus"), {"PATH=/usr/bin:/bin"},
              tmp.path() / "bus.err");
    const std::string address = bus.ReadLine();
    ASSERT_FALSE(address.empty());
    const std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + address, "QT_QPA_PLATFORM=offscreen",
                                       "XDG_RUNTIME_DIR=" + (tmp.path() / "run").string(),
                                       "HOME=" + tmp.path().string(), "PATH=/usr/bin:/bin"};
    Child fm({fake.string(), "--bus", address}, env, tmp.path() / "filemanager.err");
    ASSERT_EQ(fm.ReadLine().rfind("ready ", 0), 0u);
    const auto send = [&](const std::string& command) {
      EXPECT_TRUE(testsupport::SendCommand(fm, command)) << "no acknowledgement of " << command;
    };

    // Every open of the target and of the barrier's file, by anyone.
    const fs::path barrier = tmp.path() / "w/barrier/x";
    testsupport::Opens opens;
    ASSERT_TRUE(opens.Watch(target) && opens.Watch(barrier));
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const pid_t attacker = StartAttacker(bait, target, pipe[1]);
    ::close(pipe[1]);
    ASSERT_EQ(ReadLine(pipe[0]), "ready");

    Child monitor({(tmp.path() / "app/velmorix").string(), "/S"}, env, tmp.path() / "monitor.err");
    send("set /velmorix/a " + FileUri(folder));
    EXPECT_EQ(ReadLine(pipe[0]), "swapped") << "the attack did not run";
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(attacker, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A barrier: a later window's scan comes after the bait's hold.
    send("set /velmorix/z " + FileUri(tmp.path() / "w/barrier"));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (opens.Of(barrier) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_GT(opens.Of(barrier), 0) << "the monitor never scanned the barrier folder";

    EXPECT_EQ(opens.Of(target), 0) << "the monitor opened the link's target";
    if (c.kind == Kind::kFile) {
      EXPECT_FALSE(testsupport::ReadRefused(target)) << "the root-owned file is held";
    }
    if (::testing::Test::HasFailure()) {
      std::ifstream in(tmp.path() / "monitor.err");
      std::printf("--- monitor.err\n%s\n", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    }
    EXPECT_EQ(monitor.Stop(SIGTERM), 0);
  }
}

}  // namespace
