// The real monitor binary, started offscreen from a copy in a fresh folder so
// that its program folder (and so its Signature folder) is the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/as_nobody_posix.h"
#include "support/patience.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::kNobody;

class Monitor {
 public:
  // Starts `program` with `args`; as `uid` unless it is 0. Output goes to a file.
  // `env` is set last (an empty value unsets the variable).
  Monitor(const fs::path& program, const std::vector<std::string>& args, const fs::path& output,
          uid_t uid = 0, const std::string& bus = {},
          const std::vector<std::pair<std::string, std::string>>& env = {}) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("DISPLAY");
    if (bus.empty())
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    for (const auto& [name, value] : env) {
      if (value.empty())
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    if (uid != 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(126);
      ::setenv("HOME", "/tmp", 1);
    }
    std::vector<char*> argv{const_cast<char*>("velmorix")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ~Monitor() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool Running() {
    int status = 0;
    if (reaped_ || ::waitpid(pid_, &status, WNOHANG) != pid_) return !reaped_;
    reaped_ = true;
    status_ = status;
    return false;
  }
  // True once the monitor catches SIGTERM: from then on a signal is a close request.
  bool WaitUntilCatchingSignals() {
    return Until([&] {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
          return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
      return false;
    });
  }
  bool Until(const std::function<bool()>& condition) {
    // A guard against a hang, not a measurement.
    for (const auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
         std::chrono::steady_clock::now() < end;) {
      if (condition()) return true;
      if (!Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The wait status once it has ended; -1 when it did not end in time.
  int Exit() {
    for (const auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
         Running() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return reaped_ ? status_ : -1;
  }
  void Signal(int s) { ::kill(pid_, s); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A private session bus with nothing on it, so that start-up can make its
// shell window collection and go on to load the signature file.
class PrivateBus {
 public:
  PrivateBus() {
    int fds[2];
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string config = "--config-file=" VELMORIX_SOURCE_DIR "/tests/process/private-bus.conf";
      const std::string print = "--print-address=" + std::to_string(fds[1]);
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", config.c_str(), print.c_str(), "--nofork",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(fds[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path built = fs::path(VELMORIX_BINARY_DIR) / "src/app/velmorix";
    ASSERT_TRUE(fs::exists(built)) << built;
    program = dir.path() / "velmorix";
    fs::copy_file(built, program);
    fs::create_directories(dir.path() / "Signature");
    signatures = dir.path() / "Signature/main.db";
  }
  testsupport::TempDir dir;
  fs::path program, signatures;
};

TEST_F(StartupTest, WithoutTheSwitchItShowsTheMessageAndEndsNonZeroWithoutLoading) {
  // The box waits for its OK; the close request that SIGTERM makes closes it.
  for (const char* argument : {"", "/", "-S", "/X"}) {
    SCOPED_TRACE(std::string("argument \"") + argument + '"');
    std::vector<std::string> args;
    if (*argument != '\0') args.push_back(argument);
    Monitor monitor(program, args, dir.path() / "output");
    ASSERT_TRUE(monitor.WaitUntilCatchingSignals());
    EXPECT_TRUE(monitor.Running()) << "it must wait in the message box";
    monitor.Signal(SIGTERM);
    const int status = monitor.Exit();
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status << "\n"
                                                   << Read(dir.path() / "output");
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(signatures)) << "the signature file was opened";
  }
}

TEST_F(StartupTest, WithTheSwitchItRunsHiddenUntilACloseRequest) {
  const struct {
    std::vector<std::string> args;
    int signal;
  } cases[] = {
      {{"/s"}, SIGTERM},
      {{"/Silent"}, SIGINT},
      {{"/S", "x", "y"}, SIGHUP},
  };
  PrivateBus bus;
  if (bus.Address().empty())
    GTEST_SKIP() << "no dbus-daemon for a private session bus (apt-get install dbus)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " and signal " + std::to_string(c.signal));
    fs::remove(signatures);
    Monitor monitor(program, c.args, dir.path() / "output", 0, bus.Address());
    ASSERT_TRUE(monitor.WaitUntilCatchingSignals());
    // Start-up opens the signature file, creating it empty.
    ASSERT_TRUE(monitor.Until([&] { return fs::exists(signatures); })) << Read(dir.path() / "output");
    EXPECT_TRUE(monitor.Running());
    monitor.Signal(c.signal);
    const int status = monitor.Exit();
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status << "\n"
                                                   << Read(dir.path() / "output");
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST_F(StartupTest, WithoutTheRightToHoldFilesItSaysSoOnceAndRunsOn) {
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir.path() / "Signature", fs::perms::all);
  const fs::path output = dir.path() / "Signature/output";
  // No service there, even on a machine that runs one.
  ::setenv("VELMORIX_HOLDD_SOCKET", (dir.path() / "no-service.sock").c_str(), 1);
  Monitor monitor(program, {"/S"}, output, kNobody);
  ::unsetenv("VELMORIX_HOLDD_SOCKET");
  // The warning comes before the close request is wired up.
  ASSERT_TRUE(monitor.WaitUntilCatchingSignals()) << Read(output);
  EXPECT_TRUE(monitor.Running());
  monitor.Signal(SIGTERM);
  const int status = monitor.Exit();
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << Read(output);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> ours;
  std::istringstream lines(Read(output));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("velmorix:", 0) == 0 && line.find("session bus") == std::string::npos)
      ours.push_back(line);
  if (ours.empty()) GTEST_SKIP() << "the kernel lets an unprivileged user hold files here";
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].rfind("velmorix: held files stay readable to other programs (", 0), 0u) << ours[0];
  const std::string tail =
      "); start the hold service velmorix-holdd (systemctl start velmorix-holdd.socket, or as root: "
      "velmorix-holdd "
      "--socket PATH and VELMORIX_HOLDD_SOCKET=PATH for the monitor)";
  ASSERT_GE(ours[0].size(), tail.size());
  EXPECT_EQ(ours[0].substr(ours[0].size() - tail.size()), tail) << ours[0];
}

// Qt aborts a process whose window system is missing, with a hint to
// reinstall: the monitor says in one line what is missing and ends with 1.
// An X display that takes connections and never answers: the abstract
// socket libxcb tries first for ":N", so nothing is made on disk.
class SilentDisplay {
 public:
  SilentDisplay() {
    for (int n = 7000 + ::getpid() % 1000; n < 9000 && fd_ < 0; ++n) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
      std::memcpy(addr.sun_path + 1, name.data(), name.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0 &&
          !fs::exists(name)) {
        fd_ = fd;
        display_ = ":" + std::to_string(n);
      } else {
        ::close(fd);
      }
    }
  }
  ~SilentDisplay() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Display() const { return display_; }

 private:
  int fd_ = -1;
  std::string display_;
};

// A Wayland compositor's socket that takes connections and never answers.
class SilentWayland {
 public:
  explicit SilentWayland(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      path_.clear();
  }
  ~SilentWayland() {
    if (fd_ >= 0) ::close(fd_);
  }
  const fs::path& Path() const { return path_; }

 private:
  int fd_ = -1;
  fs::path path_;
};

TEST_F(StartupTest, WithoutADisplayItSaysWhatIsMissingInOneLineAndEndsWithOne) {
  const std::string head = "velmorix: cannot open the alert window: ";
  const SilentDisplay silent;
  ASSERT_FALSE(silent.Display().empty()) << "no free abstract X socket name";
  const SilentWayland wayland(dir.path() / "wayland-silent");
  ASSERT_FALSE(wayland.Path().empty()) << "no Wayland socket in " << dir.path();
  const std::string compositor = wayland.Path().string();
  const struct {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string line;  // the whole line, or its start where it ends in "..."
  } cases[] = {
      {{"/S", "-platform", "xcb"}, {}, head + "no X display (DISPLAY is not set) for the platform xcb"},
      {{"/S", "-platform", "wayland"},
       {},
       head + "no Wayland display (WAYLAND_DISPLAY is not set) for the platform wayland"},
      {{"/S"}, {{"QT_QPA_PLATFORM", ""}}, head + "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
      {{"/S"},
       {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":7919"}},
       head + "the window system's platform plugin failed (could not connect to display :7919)..."},
      {{"/S", "-platform", "xcb"},
       {{"DISPLAY", silent.Display()}},
       head + "the X display " + silent.Display() + " did not answer within 10 s"},
      // The other spellings of the platform, and its options after a colon.
      {{"/S", "--platform", "xcb"}, {}, head + "no X display (DISPLAY is not set) for the platform xcb"},
      {{"/S", "-platform=wayland-egl"},
       {},
       head + "no Wayland display (WAYLAND_DISPLAY is not set) for the platform wayland-egl"},
      {{"/S"},
       {{"QT_QPA_PLATFORM", "xcb:nomitshm"}},
       head + "no X display (DISPLAY is not set) for the platform xcb"},
      {{"/S"},
       {{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":7919"}},
       head + "no Wayland display (WAYLAND_DISPLAY is not set) for the platform wayland"},
      // A Wayland-only session: nothing is missing, and the wait names its display.
      {{"/S"},
       {{"QT_QPA_PLATFORM", ""}, {"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", compositor}},
       head + "the Wayland display " + compositor + " did not answer within 10 s"},
      {{"/S", "-platform", "wayland"},
       {{"WAYLAND_DISPLAY", compositor}, {"DISPLAY", silent.Display()}},
       head + "the Wayland display " + compositor + " did not answer within 10 s"},
      // A platform with no display of either kind is Qt's to refuse.
      {{"/S", "-platform", "no-such-platform"}, {}, head + "the window system's platform plugin failed (..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const fs::path output = dir.path() / "output";
    Monitor monitor(program, c.args, output, 0, {}, c.env);
    const int status = monitor.Exit();
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status << "\n" << Read(output);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string said = Read(output);
    const bool prefix = c.line.size() > 3 && c.line.substr(c.line.size() - 3) == "...";
    if (prefix) {
      EXPECT_EQ(said.rfind(c.line.substr(0, c.line.size() - 3), 0), 0u) << said;
      EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line:\n" << said;
    } else {
      EXPECT_EQ(said, c.line + "\n");
    }
    EXPECT_FALSE(fs::exists(signatures)) << "nothing was started";
  }
}

}  // namespace
