// The real monitor, started with "/S" on a private session bus beside the
// stand-in file manager, watched from outside: inotify counts the monitor's
// opens of a plain file in each folder (one scan opens it a fixed number of
// times), and a detected file refuses a child's read once it is held. The bus
// can activate a file manager, as a desktop's can; an activation leaves a mark.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_posix.h"
#include "support/deep_tree_posix.h"
#include "support/holdd_posix.h"
#include "support/monitor_posix.h"
#include "support/opens_posix.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kSignatures = "signatures\r\nBD0079914R102910492019018:Test.Watch|process test\r\n";

using testsupport::AwaitReadRefused;
using testsupport::AwaitReadRefusedAt;
using testsupport::Child;
using testsupport::FileUri;
using testsupport::HoldsMissing;
using testsupport::kDetected;
using testsupport::kPatience;
using testsupport::kPlain;
using testsupport::ReadRefused;
using testsupport::ReadRefusedAt;
using testsupport::Slurp;

// Waits until the process catches `signal` (its handler is installed).
bool AwaitCaught(pid_t pid, int signal) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line) && line.rfind("SigCgt:", 0) != 0) {
    }
    if (!status) return false;  // ended
    if ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Waits until `done` holds, woken by each change of a file in `folder`; gives
// up once `running` fails (the process that would change it has ended).
template <class Done, class Running>
bool AwaitInFolder(const fs::path& folder, Done done, Running running) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) < 0)
    return done();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done() && running() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      alignas(inotify_event) char b[4096];
      static_cast<void>(::read(fd, b, sizeof b));
    }
  }
  ::close(fd);
  return done();
}

class Watcher : public testsupport::MonitorTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Prepare(kSignatures));

    // An activatable file manager whose start leaves its mark, as a desktop's
    // service file would start the real one.
    activated_ = tmp_.path() / "activated";
    tmp_.Write("services/filemanager.service",
               "[D-BUS Service]\nName=org.freedesktop.FileManager1\n"
               "Exec=/bin/sh -c 'echo started >>" +
                   activated_.string() + "'\n");
    tmp_.Write("bus.conf", "<busconfig><include>" VELMORIX_SOURCE_DIR
                           "/tests/process/private-bus.conf</include><servicedir>" +
                               (tmp_.path() / "services").string() + "</servicedir></busconfig>\n");
    address_ = StartBus(tmp_.path() / "bus.conf", "run/bus", bus_);
    ASSERT_FALSE(address_.empty()) << "dbus-daemon did not start";
    // Holds against other programs come from the hold service.
    holdd_ =
        std::make_unique<testsupport::HoldService>(tmp_.path() / "holdd.sock", tmp_.path() / "holdd.err");
  }

  // A dbus-daemon of its own at `socket` (below the test's folder); gives its address.
  std::string StartBus(const fs::path& config, const std::string& socket, std::unique_ptr<Child>& bus) {
    bus = std::make_unique<Child>(testsupport::PrivateBusCommand(tmp_.path() / socket, config),
                                  std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                  tmp_.path() / (socket + ".err"));
    return bus->ReadLine();
  }

  void StartMonitor(std::vector<std::string> env = {}) {
    if (env.empty()) env = Env();
    monitor_ = std::make_unique<Child>(std::vector<std::string>{monitorBinary_.string(), "/S"}, env,
                                       tmp_.path() / "monitor.err");
  }

  std::unique_ptr<Child> StartFileManager(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{fakeBinary_.string(), "--bus", address_};
    argv.insert(argv.end(), options.begin(), options.end());
    auto fm = std::make_unique<Child>(argv, Env(), tmp_.path() / "filemanager.err");
    const std::string ready = fm->ReadLine();
    EXPECT_EQ(ready.rfind("ready ", 0), 0u) << "stand-in file manager: '" << ready << "'";
    return fm;
  }

  // Sends a command and waits for its acknowledgement; other lines are kept.
  void Send(Child& fm, const std::string& command) {
    EXPECT_TRUE(testsupport::SendCommand(fm, command, &said_)) << "no acknowledgement of: " << command;
  }
  bool AwaitSaid(Child& fm, const std::string& line) {
    for (const auto& l : said_)
      if (l == line) return true;
    for (std::string l; !(l = fm.ReadLine()).empty();)
      if (l == line) return true;
    return false;
  }

  // Waits until a tick has seen every window now announced: a fresh folder
  // shown last is scanned by a tick that went through all windows before it.
  // Nothing yields after its one file, so the tick ends before the monitor
  // takes up the next change. A detected file of an earlier scan is held by
  // then. The wait ends when the scan is seen or the monitor ends.
  void Barrier(Child& fm) {
    const fs::path folder = Folder("barrier" + std::to_string(++barriers_));
    Send(fm, "begin");
    Send(fm, "remove /velmorix/barrier");
    Send(fm, "set /velmorix/barrier " + FileUri(folder));
    Send(fm, "commit");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Scans(folder) == 0 && monitor_->Running() && std::chrono::steady_clock::now() < deadline)
      opens_.Wait(100ms);
    ASSERT_GT(Scans(folder), 0) << "the monitor never scanned " << folder
                                << (monitor_->Running() ? "" : "; it has ended");
    if (perScan_ == 0) perScan_ = Scans(folder);
  }

  // Waits until a tick has run with everything the bus carried so far: the
  // owner (started with --say-checks) answers a check of `window` that it got
  // after this call began; the monitor asks again only after that answer, so
  // the next check comes from a tick that took up every message before it,
  // and that tick goes on to its windows.
  void AwaitTick(Child& fm, const std::string& window) {
    Send(fm, "ping");
    said_.clear();
    int checks = 0;
    for (std::string line; checks < 2 && !(line = fm.ReadLine()).empty();)
      if (line == "alive " + window) ++checks;
    ASSERT_EQ(checks, 2) << "the monitor stopped checking " << window;
  }

  void TearDown() override {
    EXPECT_FALSE(fs::exists(activated_)) << "the monitor started the file manager";
    PrintLogs({"monitor.err", "filemanager.err", "run/bus.err"});
  }

  fs::path activated_;
  std::vector<std::string> said_;
};

TEST_F(Watcher, NewFolderIsScannedAtTheNextTickAndNotAgainWhileShown) {
  StartMonitor();
  auto fm = StartFileManager();
  const fs::path p = Folder("P", true);
  Send(*fm, "set /velmorix/window/1 " + FileUri(p));
  Barrier(*fm);
  EXPECT_EQ(Scans(p), perScan_);
  Barrier(*fm);
  Barrier(*fm);
  EXPECT_EQ(Scans(p), perScan_) << "scanned again while still shown";

  if (const std::string why = HoldsMissing(); !why.empty()) GTEST_SKIP() << "holds not checked: " << why;
  EXPECT_TRUE(AwaitReadRefused(p / "virus")) << "the detected file is not held";
  EXPECT_FALSE(ReadRefused(p / "x"));
}

TEST_F(Watcher, FolderShownAgainAfterAnotherIsScannedAgain) {
  StartMonitor();
  auto fm = StartFileManager();
  const fs::path p = Folder("P"), q = Folder("Q");
  for (const auto& folder : {p, q, p}) {
    Send(*fm, "set /velmorix/window/1 " + FileUri(folder));
    Barrier(*fm);
  }
  EXPECT_EQ(Scans(p), 2 * perScan_);
  EXPECT_EQ(Scans(q), perScan_);
}

TEST_F(Watcher, TwoWindowsOnOneNewFolderScanItTwiceInOneTick) {
  StartMonitor();
  auto fm = StartFileManager();
  Barrier(*fm);
  const fs::path p = Folder("P");
  Send(*fm, "begin");
  Send(*fm, "set /velmorix/window/1 " + FileUri(p));
  Send(*fm, "set /velmorix/window/2 " + FileUri(p));  // or two tabs of one window
  Send(*fm, "commit");
  Barrier(*fm);
  EXPECT_EQ(Scans(p), 2 * perScan_);

  const fs::path t = Folder("T");
  Send(*fm, "set /velmorix/window/3 " + FileUri(t) + " " + FileUri(t));
  Barrier(*fm);
  EXPECT_EQ(Scans(t), 2 * perScan_) << "two tabs on one folder";
}

// Every tab is a window to the tick, so a file-manager window without tabs
// leaves it none at all; its checks show that ticks ran meanwhile.
TEST_F(Watcher, NoWindowAtAllChangesNothing) {
  StartMonitor();
  auto fm = StartFileManager({"--say-checks"});
  const fs::path p = Folder("P");
  Send(*fm, "set /velmorix/clock");
  Send(*fm, "set /velmorix/window/1 " + FileUri(p));
  Barrier(*fm);
  Send(*fm, "begin");
  Send(*fm, "remove /velmorix/window/1");
  Send(*fm, "remove /velmorix/barrier");
  Send(*fm, "commit");
  AwaitTick(*fm, "/velmorix/clock");  // ticks with no window at all
  Send(*fm, "set /velmorix/window/1 " + FileUri(p));
  Barrier(*fm);
  EXPECT_EQ(Scans(p), perScan_);
}

TEST_F(Watcher, OnlyFileLocationsAreScanned) {
  StartMonitor();
  auto fm = StartFileManager();
  const fs::path p = Folder("P");
  const std::string path = FileUri(p).substr(7);  // without "file://"
  Send(*fm, "set /velmorix/window/1 FILE://" + path + " http://localhost" + path +
                " trash:/// '' file:" + path + " x-nautilus-search://0/");
  Barrier(*fm);
  EXPECT_EQ(Scans(p), 0);
}

TEST_F(Watcher, FolderNamesWithEscapedCharactersAreScanned) {
  StartMonitor();
  auto fm = StartFileManager();
  const char* names[] = {"with space", "[brackets]", "hash#tag", "50% off", "caf\xC3\xA9 \xC3\xBC\xC3\xB1",
                         "semi;colon?"};
  std::vector<fs::path> folders;
  Send(*fm, "begin");
  int n = 0;
  for (const char* name : names) {
    folders.push_back(Folder(name, true));
    Send(*fm, "set /velmorix/window/" + std::to_string(++n) + " " + FileUri(folders.back()));
  }
  Send(*fm, "commit");
  Barrier(*fm);
  for (const auto& folder : folders) EXPECT_EQ(Scans(folder), perScan_) << folder;

  if (const std::string why = HoldsMissing(); !why.empty()) GTEST_SKIP() << "holds not checked: " << why;
  for (const auto& folder : folders) EXPECT_TRUE(AwaitReadRefused(folder / "virus")) << folder;
}

// 30,000 levels: more than the monitor's descriptors and far more than a
// path takes. The file at the bottom is held, and no branch is said to be
// left out.
TEST_F(Watcher, FileAtTheBottomOfAVeryDeepTreeIsHeld) {
  if (const std::string why = HoldsMissing(); !why.empty()) GTEST_SKIP() << "holds not checked: " << why;
  constexpr int kLevels = 30000;
  // In memory where there is a tmpfs: 30,000 folders removed from a busy
  // disk take a minute or more.
  char shm[] = "/dev/shm/velmorix-deep-XXXXXX";
  const bool inMemory = ::mkdtemp(shm) != nullptr;
  const fs::path top = inMemory ? fs::path(shm) / "deep" : tmp_.path() / "w" / "deep";
  struct Remove {
    fs::path folder;
    ~Remove() {
      std::error_code ec;
      if (!folder.empty()) fs::remove_all(folder, ec);
    }
  } remove{inMemory ? fs::path(shm) : fs::path()};
  fs::create_directories(top);
  const testsupport::DeepTree tree(top, kLevels, {kLevels}, kDetected);
  ASSERT_TRUE(tree.ok());
  StartMonitor();
  auto fm = StartFileManager();
  Send(*fm, "set /velmorix/window/1 " + FileUri(top));
  Barrier(*fm);
  const int bottom = tree.Open(kLevels);
  ASSERT_GE(bottom, 0);
  EXPECT_TRUE(AwaitReadRefusedAt(bottom, "f")) << "the file at the bottom is not held";
  ::close(bottom);
  EXPECT_TRUE(monitor_->Running());
  EXPECT_EQ(Slurp(tmp_.path() / "monitor.err").find("left out"), std::string::npos)
      << Slurp(tmp_.path() / "monitor.err");
  // Ended before the tree goes: removing a chain a held file still pins
  // takes minutes.
  EXPECT_EQ(monitor_->Stop(SIGTERM), 0);
}

TEST_F(Watcher, FileManagerAppearingAfterTheMonitorIsRead) {
  StartMonitor();
  std::this_thread::sleep_for(300ms);  // ticks with no file manager on the bus
  // Windows announced before the name is owned come with the first read.
  auto fm = StartFileManager({"--unowned"});
  const fs::path p = Folder("P", true);
  Send(*fm, "set /velmorix/window/1 " + FileUri(p));
  Send(*fm, "own");
  Barrier(*fm);
  EXPECT_EQ(Scans(p), perScan_);
  if (const std::string why = HoldsMissing(); !why.empty()) GTEST_SKIP() << "holds not checked: " << why;
  EXPECT_TRUE(AwaitReadRefused(p / "virus"));
}

// An impostor announces the owner's own window on another folder, once the
// monitor is known to listen (it has taken up the owner's signals), and a
// tick runs with the impostor's list before the owner's next signal.
TEST_F(Watcher, SignalsFromAnotherPeerAreIgnored) {
  StartMonitor();
  auto fm = StartFileManager({"--say-checks"});
  auto impostor = StartFileManager({"--unowned"});
  const fs::path q = Folder("Q"), p = Folder("P");
  Send(*fm, "set /velmorix/window/1 " + FileUri(q));
  Barrier(*fm);
  Send(*impostor, "set /velmorix/window/1 " + FileUri(p));
  AwaitTick(*fm, "/velmorix/window/1");
  Barrier(*fm);
  EXPECT_EQ(Scans(p), 0) << "the impostor's folder was scanned";
  EXPECT_EQ(Scans(q), perScan_);
}

// The first owner keeps its answer to the monitor's Get back until a second
// file manager has taken the name, then sends it: an answer for an owner that
// is gone.
TEST_F(Watcher, AnswersForAnEarlierOwnerAreDropped) {
  const fs::path p = Folder("P"), q = Folder("Q");
  auto first = StartFileManager();
  Send(*first, "set /velmorix/window/1 " + FileUri(p));
  Send(*first, "hold");
  StartMonitor();
  ASSERT_TRUE(AwaitSaid(*first, "held Get")) << "the monitor never asked for the windows";
  Send(*first, "disown");
  auto second = StartFileManager({"--unowned", "--say-checks"});
  Send(*second, "set /velmorix/window/1 " + FileUri(q));
  Send(*second, "own");
  Barrier(*second);
  EXPECT_EQ(Scans(q), perScan_);
  Send(*first, "release");
  AwaitTick(*second, "/velmorix/window/1");
  Barrier(*second);
  EXPECT_EQ(Scans(p), 0) << "the earlier owner's answer was believed";
}

// Nothing the monitor does while no one owns the name, or when owners come
// and go, starts the activatable file manager (every test checks the mark at
// its end); the activation itself works, so its start would be seen.
TEST_F(Watcher, TheFileManagerIsNeverStarted) {
  StartMonitor();
  const fs::path p = Folder("P");
  for (int round = 0; round < 2; ++round) {
    auto fm = StartFileManager({"--unowned"});
    Send(*fm, "set /velmorix/window/1 " + FileUri(p));
    Send(*fm, "own");
    Barrier(*fm);
    Send(*fm, "quit");
    ASSERT_TRUE(fm->ReadLine().empty());  // gone from the bus
  }
  auto fm = StartFileManager({"--unowned"});
  Send(*fm, "own");
  Barrier(*fm);
  EXPECT_FALSE(fs::exists(activated_)) << "the monitor started the file manager";
  Send(*fm, "quit");
  ASSERT_TRUE(fm->ReadLine().empty());

  // A call that may start the name, as the monitor must never send.
  Child starter({"/usr/bin/dbus-send", "--bus=" + address_, "--dest=org.freedesktop.FileManager1", "/",
                 "org.freedesktop.DBus.Peer.Ping"},
                Env());
  EXPECT_EQ(starter.Stop(0), 0);
  EXPECT_TRUE(AwaitInFolder(
      tmp_.path(), [&] { return Slurp(activated_).find('\n') != std::string::npos; }, [] { return true; }))
      << "the bus activated nothing: the check above could not have seen a start";
  fs::remove(activated_);
}

// Some file managers keep closed windows in the list. A window closed before
// the monitor starts, or announced already closed, is never scanned.
TEST_F(Watcher, WindowsCountOnlyOnceConfirmedAlive) {
  for (const bool atStartUp : {true, false}) {
    SCOPED_TRACE(atStartUp ? "closed before the monitor starts" : "announced already closed");
    monitor_.reset();
    said_.clear();
    const fs::path p = Folder(atStartUp ? "P-start" : "P-later");
    auto fm = StartFileManager();
    if (!atStartUp) {
      StartMonitor();
      Barrier(*fm);
    }
    Send(*fm, "begin");
    Send(*fm, "set /velmorix/window/7 " + FileUri(p));
    Send(*fm, "forget /velmorix/window/7");
    Send(*fm, "commit");
    if (atStartUp) StartMonitor();
    ASSERT_TRUE(AwaitSaid(*fm, "gone /velmorix/window/7")) << "the monitor never checked the window";
    Barrier(*fm);
    Barrier(*fm);
    EXPECT_EQ(Scans(p), 0);
    Send(*fm, "quit");
  }
}

TEST_F(Watcher, FileManagerRestartingAndVanishing) {
  StartMonitor();
  const fs::path p = Folder("P"), q = Folder("Q");
  {
    auto fm = StartFileManager();
    Send(*fm, "set /velmorix/window/1 " + FileUri(p));
    Barrier(*fm);
    Send(*fm, "quit");
  }
  std::this_thread::sleep_for(300ms);  // ticks while no one owns the name
  {
    // No window in between changed nothing: P still counts as seen.
    auto fm = StartFileManager();
    Send(*fm, "set /velmorix/window/1 " + FileUri(p));
    Barrier(*fm);
    EXPECT_EQ(Scans(p), perScan_);
    Send(*fm, "set /velmorix/window/1 " + FileUri(q));
    Barrier(*fm);
    EXPECT_EQ(Scans(q), perScan_);
    fm->Stop(SIGKILL);
  }
  // The next file manager is watched as before: the monitor took the loss.
  auto fm = StartFileManager();
  Barrier(*fm);
  ASSERT_TRUE(monitor_->Running()) << "the monitor ended with the file manager";
  EXPECT_EQ(monitor_->Stop(SIGTERM), 0);
}

TEST_F(Watcher, ClosedWindowLeftInThePropertyIsDropped) {
  StartMonitor();
  auto fm = StartFileManager();
  const fs::path p = Folder("P");
  Send(*fm, "set /velmorix/window/1 " + FileUri(p));
  Barrier(*fm);
  Send(*fm, "forget /velmorix/window/1");
  ASSERT_TRUE(AwaitSaid(*fm, "gone /velmorix/window/1")) << "the monitor never checked the window";
  // The answer lands at a yield, at the latest during the next tick.
  Barrier(*fm);
  Barrier(*fm);
  Send(*fm, "set /velmorix/window/2 " + FileUri(p));
  Barrier(*fm);
  EXPECT_EQ(Scans(p), 2 * perScan_);
}

// Where the session bus cannot be reached the monitor says so in one line and
// runs on without the watch; a close request still ends it cleanly.
TEST_F(Watcher, WithoutASessionBusTheMonitorSaysSoAndRunsOn) {
  std::unique_ptr<Child> refusing;
  const std::string refusingAddress =
      StartBus(VELMORIX_SOURCE_DIR "/tests/process/refusing-bus.conf", "run/refusing-bus", refusing);
  ASSERT_FALSE(refusingAddress.empty()) << "the refusing dbus-daemon did not start";
  fs::create_directories(tmp_.path() / "empty-run");
  fs::permissions(tmp_.path() / "empty-run", fs::perms::owner_all);
  const struct {
    const char* what;
    std::string address;  // empty: none set
    const char* reason;   // part of the line's reason
  } cases[] = {
      {"no address (and no bus in the runtime folder)", "", "("},
      {"nothing listens at the address", "unix:path=" + (tmp_.path() / "run/no-bus").string(),
       "No such file or directory"},
      {"the bus refuses the connection", refusingAddress, "the bus refused the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env = Env();
    env[2] = "XDG_RUNTIME_DIR=" + (tmp_.path() / "empty-run").string();
    if (c.address.empty())
      env.erase(env.begin());
    else
      env[0] = "DBUS_SESSION_BUS_ADDRESS=" + c.address;
    const fs::path err = tmp_.path() / "monitor.err";
    fs::remove(err);
    // A close request is taken up by the event loop, after start-up: once it
    // is caught, the monitor's exit ends the wait for its line.
    StartMonitor(env);
    ASSERT_TRUE(AwaitCaught(monitor_->pid(), SIGTERM)) << "the monitor never handled close requests";
    EXPECT_EQ(monitor_->Stop(SIGTERM), 0) << "the monitor did not run on to a clean end";
    std::vector<std::string> lines;
    std::istringstream in(Slurp(err));
    for (std::string line; std::getline(in, line);)
      if (line.find("session bus") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << Slurp(err);
    EXPECT_EQ(lines[0].rfind("velmorix: cannot reach the session bus (", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("folders shown in the file manager are not watched"), std::string::npos);
  }
}

}  // namespace
