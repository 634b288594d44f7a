// The real monitor, started with "/S" on a private session bus beside the
// stand-in file manager, watched from outside: inotify counts the monitor's
// opens of a plain file in each folder (one scan opens it a fixed number of
// times), and a detected file refuses a child's read once it is held.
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
#include <string>
#include <thread>
#include <vector>

#include "support/child_posix.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The 10 bytes 01..0A and their listed fingerprint; a plain file differs.
const std::string kDetected = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A";
const std::string kPlain = "plain text, listed nowhere\n";
const std::string kSignatures = "signatures\r\nBD0079914R102910492019018:Test.Watch|process test\r\n";
// Generous: only a hang or a lost event runs into it.
constexpr auto kPatience = 30s;

using testsupport::Child;
using testsupport::FileUri;

using testsupport::ReadRefused;

std::string HoldsMissing() {
  const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (fd < 0) return std::string("fanotify permission events unavailable: ") + std::strerror(errno);
  ::close(fd);
  return {};
}

// Counts opens of the files in watched folders, by name.
class Opens {
 public:
  Opens() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~Opens() { ::close(fd_); }
  void Watch(const fs::path& folder) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
    ASSERT_GE(wd, 0) << folder << ": " << std::strerror(errno);
    folders_[wd] = folder;
  }
  int Of(const fs::path& file) {
    Drain();
    return counts_[file];
  }

 private:
  void Drain() {
    alignas(inotify_event) char b[65536];
    ssize_t n;
    while ((n = ::read(fd_, b, sizeof b)) > 0) {
      for (char* p = b; p < b + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && (e->mask & IN_ISDIR) == 0) ++counts_[folders_[e->wd] / e->name];
        p += sizeof(inotify_event) + e->len;
      }
    }
  }
  int fd_;
  std::map<int, fs::path> folders_;
  std::map<fs::path, int> counts_;
};

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path binary = VELMORIX_BINARY_DIR "/src/app/velmorix";
    fakeBinary_ = VELMORIX_BINARY_DIR "/tools/velmorix-fake-filemanager";
    ASSERT_TRUE(fs::exists(binary)) << binary;
    ASSERT_TRUE(fs::exists(fakeBinary_)) << fakeBinary_;
    // The monitor reads Signature/main.db from its own folder.
    fs::create_directories(tmp_.path() / "app");
    monitorBinary_ = tmp_.path() / "app/velmorix";
    fs::copy_file(binary, monitorBinary_);
    tmp_.Write("app/Signature/main.db", kSignatures);
    fs::create_directories(tmp_.path() / "run");
    fs::permissions(tmp_.path() / "run", fs::perms::owner_all);
    fs::create_directories(tmp_.path() / "w");

    bus_ = std::make_unique<Child>(
        std::vector<std::string>{
            "/usr/bin/dbus-daemon", "--config-file=" VELMORIX_SOURCE_DIR "/tests/process/private-bus.conf",
            "--address=unix:path=" + (tmp_.path() / "run/bus").string(), "--nofork", "--print-address=1"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, tmp_.path() / "bus.err");
    address_ = bus_->ReadLine();
    ASSERT_FALSE(address_.empty()) << "dbus-daemon did not start";
  }

  std::vector<std::string> Env() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + address_, "QT_QPA_PLATFORM=offscreen",
            "XDG_RUNTIME_DIR=" + (tmp_.path() / "run").string(), "HOME=" + tmp_.path().string(),
            "PATH=/usr/bin:/bin"};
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
    fm.Write(command);
    for (std::string line; !(line = fm.ReadLine()).empty();) {
      if (line == "ok " + command) return;
      said_.push_back(line);
    }
    ADD_FAILURE() << "no acknowledgement of: " << command;
  }
  bool AwaitSaid(Child& fm, const std::string& line) {
    for (const auto& l : said_)
      if (l == line) return true;
    for (std::string l; !(l = fm.ReadLine()).empty();)
      if (l == line) return true;
    return false;
  }

  // A folder with a plain file "x" (and a detected file "virus" if asked),
  // watched for opens.
  fs::path Folder(const std::string& name, bool detected = false) {
    const fs::path folder = tmp_.path() / "w" / name;
    tmp_.Write(folder / "x", kPlain);
    if (detected) tmp_.Write(folder / "virus", kDetected);
    opens_.Watch(folder);
    return folder;
  }
  int Scans(const fs::path& folder) { return opens_.Of(folder / "x"); }

  // Waits until a tick has seen every window now announced: a fresh folder
  // shown last is scanned by a tick that went through all windows before it.
  // Nothing yields after its one file, so the tick ends before the monitor
  // takes up the next change.
  void Barrier(Child& fm) {
    const fs::path folder = Folder("barrier" + std::to_string(++barriers_));
    Send(fm, "begin");
    Send(fm, "remove /velmorix/barrier");
    Send(fm, "set /velmorix/barrier " + FileUri(folder));
    Send(fm, "commit");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Scans(folder) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_GT(Scans(folder), 0) << "the monitor never scanned " << folder;
    if (perScan_ == 0) perScan_ = Scans(folder);
  }

  bool AwaitRefused(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadRefused(file)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void TearDown() override {
    if (!::testing::Test::HasFailure()) return;
    for (const char* log : {"monitor.err", "filemanager.err", "bus.err"}) {
      std::ifstream in(tmp_.path() / log);
      std::printf("--- %s\n%s\n", log, std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    }
  }

  testsupport::TempDir tmp_;
  fs::path monitorBinary_, fakeBinary_;
  std::string address_;
  std::unique_ptr<Child> bus_, monitor_;
  Opens opens_;
  std::vector<std::string> said_;
  int barriers_ = 0;
  int perScan_ = 0;  // opens of one file in one scan, from the first barrier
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
  EXPECT_TRUE(AwaitRefused(p / "virus")) << "the detected file is not held";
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

TEST_F(Watcher, NoWindowAtAllChangesNothing) {
  StartMonitor();
  auto fm = StartFileManager();
  const fs::path p = Folder("P");
  Send(*fm, "set /velmorix/window/1 " + FileUri(p));
  Barrier(*fm);
  Send(*fm, "begin");
  Send(*fm, "remove /velmorix/window/1");
  Send(*fm, "remove /velmorix/barrier");
  Send(*fm, "commit");
  std::this_thread::sleep_for(500ms);  // ticks with no window at all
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
  for (const auto& folder : folders) EXPECT_TRUE(AwaitRefused(folder / "virus")) << folder;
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
  EXPECT_TRUE(AwaitRefused(p / "virus"));
}

TEST_F(Watcher, SignalsFromAnotherPeerAreIgnored) {
  StartMonitor();
  auto fm = StartFileManager();
  auto impostor = StartFileManager({"--unowned"});
  const fs::path p = Folder("P");
  Send(*impostor, "set /velmorix/window/1 " + FileUri(p));
  // Ticks that would scan P if the bystander had been believed; the owner's
  // next change replaces the list either way.
  std::this_thread::sleep_for(500ms);
  Barrier(*fm);
  Barrier(*fm);
  EXPECT_EQ(Scans(p), 0);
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
  std::this_thread::sleep_for(300ms);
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

TEST_F(Watcher, WithoutASessionBusTheMonitorRunsAndEndsCleanly) {
  std::vector<std::string> env = Env();
  env[0] = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp_.path() / "run/no-bus").string();
  StartMonitor(env);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(monitor_->Running());
  EXPECT_EQ(monitor_->Stop(SIGTERM), 0);
}

}  // namespace
