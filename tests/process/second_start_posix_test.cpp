// One monitor per desktop session: the real monitor on a private session
// bus beside the stand-in file manager and the hold service, and later starts
// of the same program in that session. The window is watched on a virtual X
// display (Xvfb and xdotool) where there is one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/alert_clicks_posix.h"
#include "support/as_nobody_posix.h"
#include "support/child_posix.h"
#include "support/holdd_posix.h"
#include "support/monitor_posix.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kSignatures = "signatures\r\nBD0079914R102910492019018:Test.Single|process test\r\n";

using testsupport::Child;
using testsupport::FileUri;
using testsupport::kPatience;
using testsupport::ReadRefused;
using testsupport::Slurp;

// The alert window's client area and its buttons' centres, in twips.
constexpr int kClientTwips[2] = {8340, 5160};
constexpr int kCheckAllTwips[2] = {7200 + 607, 4680 + 127};
constexpr int kCleanCheckTwips[2] = {120 + 847, 4680 + 187};
constexpr int kIgnoreTwips[2] = {1920 + 847, 4680 + 187};

bool Until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char b[256];
    for (std::size_t n; (n = std::fread(b, 1, sizeof b, p)) > 0;) out.append(b, n);
    ::pclose(p);
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SecondStart : public testsupport::MonitorTest {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
      GTEST_SKIP() << "dbus-daemon is missing (apt-get install dbus)";
    ASSERT_NO_FATAL_FAILURE(Prepare(kSignatures));
    // Another user reaches the bus's socket, and the bus lets every user in
    // (a desktop's own bus admits only its user): what keeps a stranger from
    // the window is then the monitor's own check.
    fs::permissions(tmp_.path(), fs::perms(0755));
    fs::create_directories(tmp_.path() / "pub");
    fs::permissions(tmp_.path() / "pub", fs::perms(0755));
    tmp_.Write("bus.conf", "<busconfig><include>" VELMORIX_SOURCE_DIR
                           "/tests/process/private-bus.conf</include>"
                           "<policy context=\"default\"><allow user=\"*\"/>" +
                               policy_ + "</policy></busconfig>\n");
    bus_ = std::make_unique<Child>(
        testsupport::PrivateBusCommand(tmp_.path() / "pub/bus", tmp_.path() / "bus.conf"),
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, tmp_.path() / "bus.err");
    address_ = bus_->ReadLine();
    ASSERT_FALSE(address_.empty()) << "dbus-daemon did not start: " << Slurp(tmp_.path() / "bus.err");
    holdd_ =
        std::make_unique<testsupport::HoldService>(tmp_.path() / "holdd.sock", tmp_.path() / "holdd.err");
    if (::access("/usr/bin/Xvfb", X_OK) == 0 && ::access("/usr/bin/xdotool", X_OK) == 0) {
      xvfb_ =
          std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                                           "1024x768x24", "-nolisten", "tcp", "-ac"},
                                  std::vector<std::string>{"PATH=/usr/bin:/bin"}, tmp_.path() / "xvfb.err");
      if (const std::string number = xvfb_->ReadLine(); !number.empty()) display_ = ":" + number;
    }
    fm_ = std::make_unique<Child>(std::vector<std::string>{fakeBinary_.string(), "--bus", address_}, Env(),
                                  tmp_.path() / "filemanager.err");
    ASSERT_EQ(fm_->ReadLine().rfind("ready ", 0), 0u) << Slurp(tmp_.path() / "filemanager.err");
  }

  // The monitor's environment, on the virtual display where there is one.
  std::vector<std::string> MonitorEnv() const {
    std::vector<std::string> env = Env();
    if (!display_.empty())
      for (std::string& v : env)
        if (v == "QT_QPA_PLATFORM=offscreen") v = "QT_QPA_PLATFORM=xcb";
    if (!display_.empty()) env.push_back("DISPLAY=" + display_);
    return env;
  }

  void StartFirst() {
    monitor_ = std::make_unique<Child>(std::vector<std::string>{monitorBinary_.string(), "/S"}, MonitorEnv(),
                                       tmp_.path() / "monitor.err");
  }

  // A later start in the session, run to its end: its wait status, or -1
  // when it ran on (then it is killed).
  int StartAgain(const std::string& err, const std::vector<std::string>& args = {"/S"}) {
    std::vector<std::string> argv{monitorBinary_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child again(argv, MonitorEnv(), tmp_.path() / err);
    const auto started = std::chrono::steady_clock::now();
    // Its standard output ends when it does.
    while (!again.ReadLine(kPatience).empty()) {
    }
    if (std::chrono::steady_clock::now() - started >= kPatience) {
      again.Stop(SIGKILL);
      return -1;
    }
    int status = -1;
    ::waitpid(again.pid(), &status, 0);
    return status;
  }

  void Send(const std::string& command) {
    EXPECT_TRUE(testsupport::SendCommand(*fm_, command)) << "no acknowledgement of: " << command;
  }
  void ShowFolder(const std::string& window, const fs::path& folder) {
    Send("begin");
    Send("set /velmorix/" + window + " " + FileUri(folder));
    Send("commit");
  }

  // A fresh folder, shown last, scanned by the first monitor: it still
  // watches, and every event before this was taken up.
  void Barrier() {
    const fs::path folder = Folder("barrier" + std::to_string(++barriers_));
    Send("begin");
    Send("remove /velmorix/barrier");
    Send("set /velmorix/barrier " + FileUri(folder));
    Send("commit");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Scans(folder) == 0 && monitor_->Running() && std::chrono::steady_clock::now() < deadline)
      opens_.Wait(100ms);
    ASSERT_GT(Scans(folder), 0) << "the monitor never scanned " << folder
                                << (monitor_->Running() ? "" : "; it has ended");
  }

  // The X windows now shown with this exact title.
  std::vector<std::string> Shown(const std::string& title) {
    std::vector<std::string> ids;
    std::istringstream out(
        Shell("DISPLAY=" + display_ + " xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
    for (std::string id; out >> id;) ids.push_back(id);
    return ids;
  }
  std::size_t Alerts() { return Shown("Velmorix Antivirus 2013").size(); }

  // Clicks the alert window at `twips` of its client area; false while it is not shown.
  bool Press(const int (&twips)[2]) {
    const std::vector<std::string> windows = Shown("Velmorix Antivirus 2013");
    if (windows.size() != 1) return false;
    const std::string env = "DISPLAY=" + display_ + " ";
    int g[4] = {0, 0, 0, 0};
    testsupport::ParseGeometry(Shell(env + "xdotool getwindowgeometry --shell " + windows[0]), g);
    const int x = g[0] + twips[0] * g[2] / kClientTwips[0];
    const int y = g[1] + twips[1] * g[3] / kClientTwips[1];
    Shell(env + "xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    return true;
  }

  // The line a hand-over says, and nothing else.
  void ExpectHandOverLine(const std::string& err) {
    const std::vector<std::string> lines = Lines(testsupport::Warnings(Slurp(tmp_.path() / err)));
    ASSERT_EQ(lines.size(), 1u) << Slurp(tmp_.path() / err);
    EXPECT_EQ(lines[0], "velmorix: a monitor runs in this session already (process " +
                            std::to_string(monitor_->pid()) + "); handed over to it");
  }

  void TearDown() override {
    if (monitor_) {
      EXPECT_TRUE(monitor_->Running()) << "the first monitor ended";
    }
    if (monitor_ && quiet_) {
      EXPECT_EQ(testsupport::Warnings(Slurp(tmp_.path() / "monitor.err")).find("velmorix:"),
                std::string::npos)
          << "the first monitor said something";
    }
    PrintLogs({"monitor.err", "filemanager.err", "bus.err", "holdd.err"});
  }

  std::unique_ptr<Child> fm_, xvfb_;
  std::string display_;
  bool quiet_ = true;   // the first monitor writes nothing
  std::string policy_;  // more of the bus's policy
};

TEST_F(SecondStart, HandsOverAndEndsWithZeroLeavingOneMonitorWhoseWindowComesUpWithRows) {
  StartFirst();
  ASSERT_NO_FATAL_FAILURE(Barrier());
  const bool x = !display_.empty();
  if (!x) std::printf("the window is not watched: Xvfb or xdotool is missing\n");

  // No rows: it ends with 0 and the window stays hidden.
  int status = StartAgain("empty.err");
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << Slurp(tmp_.path() / "empty.err");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectHandOverLine("empty.err");
  ASSERT_NO_FATAL_FAILURE(Barrier());
  if (x) {
    EXPECT_EQ(Alerts(), 0u) << "shown without rows";
  }

  // A start without the switch still says so first, and waits in its box.
  if (x) {
    Child rejected({monitorBinary_.string()}, MonitorEnv(), tmp_.path() / "rejected.err");
    EXPECT_TRUE(Until([&] { return Shown("Velmorix").size() == 1; })) << "no \"Invalid Parameter!\" box";
    EXPECT_TRUE(rejected.Running());
    const int rejectedStatus = rejected.Stop(SIGTERM);
    EXPECT_NE(rejectedStatus, 0);
  }

  // A detection shows the window; a later start leaves one monitor, which
  // still holds its file and scans what is shown next.
  const fs::path p = Folder("P", true);
  ShowFolder("window/1", p);
  const bool holds = testsupport::HoldsMissing().empty();
  if (holds) {
    ASSERT_TRUE(Until([&] { return ReadRefused(p / "virus"); })) << "never held";
  }
  if (x) {
    ASSERT_TRUE(Until([&] { return Alerts() == 1; })) << "the detection showed no window";
  }
  status = StartAgain("shown.err");
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << Slurp(tmp_.path() / "shown.err");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectHandOverLine("shown.err");
  ASSERT_NO_FATAL_FAILURE(Barrier());
  if (holds) {
    EXPECT_TRUE(testsupport::AwaitReadRefused(p / "virus")) << "the first monitor's hold was lost";
  }
  if (!x) return;
  EXPECT_EQ(Alerts(), 1u);

  // "Clean Check" hides the window and keeps the row.
  EXPECT_TRUE(Until([&] {
    return Press(kCheckAllTwips) && Press(kCleanCheckTwips) && !fs::exists(p / "virus");
  })) << "\"Clean Check\" did not delete the file";
  ASSERT_TRUE(Until([&] { return Alerts() == 0; })) << "\"Clean Check\" did not hide the window";

  // Another user's program is refused, and the window stays hidden. (The
  // bus admits only users it finds groups for: nobody, not a bare uid.)
  const std::string other =
      Shell("/usr/bin/setpriv --reuid=" + std::to_string(testsupport::kNobodyUser.uid) +
            " --regid=" + std::to_string(testsupport::kNobodyUser.gid) +
            " --clear-groups -- /usr/bin/dbus-send --bus=" + address_ +
            " --dest=com.velmorix.Monitor --print-reply --type=method_call /com/velmorix/Monitor "
            "com.velmorix.Monitor.HandOver 2>&1");
  EXPECT_NE(other.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << other;
  ASSERT_NO_FATAL_FAILURE(Barrier());
  EXPECT_EQ(Alerts(), 0u) << "another user's call showed the window";

  // The user's own start brings the window up with its row.
  status = StartAgain("rows.err");
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << Slurp(tmp_.path() / "rows.err");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Until([&] { return Alerts() == 1; })) << "the window did not come up";

  // "Ignore" empties the list: a later start leaves it hidden.
  ASSERT_TRUE(Until([&] { return Press(kIgnoreTwips) && Until([&] { return Alerts() == 0; }); }));
  status = StartAgain("ignored.err");
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << Slurp(tmp_.path() / "ignored.err");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_NO_FATAL_FAILURE(Barrier());
  EXPECT_EQ(Alerts(), 0u) << "shown with an empty list";
}

// A stopped monitor answers nothing: the later start waits a bounded time,
// says so in one line and ends with 0 rather than running a second monitor
// beside it. Once resumed the first goes on.
TEST_F(SecondStart, AMonitorThatDoesNotAnswerIsNotWaitedForNorDoubled) {
  StartFirst();
  ASSERT_NO_FATAL_FAILURE(Barrier());
  // Its reads look stuck once it runs again, and it says so.
  quiet_ = false;
  ::kill(monitor_->pid(), SIGSTOP);
  const int status = StartAgain("frozen.err");
  ::kill(monitor_->pid(), SIGCONT);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << Slurp(tmp_.path() / "frozen.err");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::vector<std::string> lines = Lines(testsupport::Warnings(Slurp(tmp_.path() / "frozen.err")));
  ASSERT_EQ(lines.size(), 1u) << Slurp(tmp_.path() / "frozen.err");
  EXPECT_EQ(lines[0], "velmorix: the monitor of this session (process " + std::to_string(monitor_->pid()) +
                          ") does not answer; no second one is started");
  ASSERT_NO_FATAL_FAILURE(Barrier());
}

// The session's monitor ends while a later start waits for its answer: that
// start takes the name and is the session's monitor.
TEST_F(SecondStart, AMonitorThatEndsWhileTheStartWaitsLeavesTheSessionToIt) {
  StartFirst();
  ASSERT_NO_FATAL_FAILURE(Barrier());
  // The bus's monitor says when the hand-over is on its way; it watches
  // once it has lost its own name.
  if (::access("/usr/bin/dbus-monitor", X_OK) != 0)
    GTEST_SKIP() << "dbus-monitor is missing (package dbus-bin)";
  Child calls({"/usr/bin/dbus-monitor", "--address", address_, "interface='com.velmorix.Monitor'"},
              {"PATH=/usr/bin:/bin"}, tmp_.path() / "dbus-monitor.err");
  bool watching = false;
  for (std::string line; !watching && !(line = calls.ReadLine()).empty();)
    watching = line.find("member=NameLost") != std::string::npos;
  ASSERT_TRUE(watching) << "dbus-monitor does not watch: " << Slurp(tmp_.path() / "dbus-monitor.err");
  ::kill(monitor_->pid(), SIGSTOP);
  auto second = std::make_unique<Child>(std::vector<std::string>{monitorBinary_.string(), "/S"}, MonitorEnv(),
                                        tmp_.path() / "second.err");
  bool called = false;
  for (std::string line; !called && !(line = calls.ReadLine()).empty();)
    called = line.find("member=HandOver") != std::string::npos;
  ASSERT_TRUE(called) << "the later start never called";
  monitor_->Stop(SIGKILL);
  monitor_ = std::move(second);
  ASSERT_NO_FATAL_FAILURE(Barrier());
  EXPECT_EQ(testsupport::Warnings(Slurp(tmp_.path() / "second.err")), "");
  // It is the session's monitor now: the next start hands over to it.
  const int status = StartAgain("third.err");
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << Slurp(tmp_.path() / "third.err");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectHandOverLine("third.err");
}

// The session's monitor gone, the next start is the session's monitor.
TEST_F(SecondStart, AfterTheMonitorEndsTheNextStartRuns) {
  StartFirst();
  ASSERT_NO_FATAL_FAILURE(Barrier());
  EXPECT_EQ(monitor_->Stop(SIGTERM), 0);
  StartFirst();
  ASSERT_NO_FATAL_FAILURE(Barrier());
}

// A bus that keeps the name from every start: the monitor says so in one
// line and runs, as without a session bus.
class SecondStartOnABusThatKeepsTheName : public SecondStart {
 protected:
  SecondStartOnABusThatKeepsTheName() {
    policy_ = "<deny own=\"com.velmorix.Monitor\"/>";
    quiet_ = false;
  }
};

TEST_F(SecondStartOnABusThatKeepsTheName, TheMonitorSaysSoAndRuns) {
  StartFirst();
  ASSERT_NO_FATAL_FAILURE(Barrier());
  const std::vector<std::string> lines = Lines(testsupport::Warnings(Slurp(tmp_.path() / "monitor.err")));
  ASSERT_EQ(lines.size(), 1u) << Slurp(tmp_.path() / "monitor.err");
  EXPECT_EQ(lines[0].rfind("velmorix: cannot take the name com.velmorix.Monitor on the session bus (", 0), 0u)
      << lines[0];
  const std::string tail = "); a later start will run beside this monitor";
  ASSERT_GE(lines[0].size(), tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
}

}  // namespace
