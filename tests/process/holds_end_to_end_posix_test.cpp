// The whole road as a desktop user has it: the monitor as uid 65534 on a
// private session bus of that user, the hold service as root on a
// temporary socket, and the stand-in file manager. A detected file is
// refused to another user's reader until "Ignore", or until the monitor dies;
// a hold service that does not answer holds nothing of the monitor up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/alert_clicks_posix.h"
#include "support/as_nobody_posix.h"
#include "support/case_name.h"
#include "support/child_posix.h"
#include "support/holdd_posix.h"
#include "support/monitor_posix.h"
#include "support/patience.h"
#include "support/socket_posix.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Access;
using testsupport::Child;
using testsupport::TryAs;

namespace {

using testsupport::kNobody;
using testsupport::kOtherUser;
const std::string kDetected = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A";
const std::string kSignatures = "signatures\r\nBD0079914R102910492019018:Test.Holds|process test\r\n";
using testsupport::kPatience;
// The alert window's client area and its "Ignore" button, in twips.
constexpr int kClientTwips[2] = {8340, 5160};
constexpr int kIgnoreTwips[2] = {1920 + 847, 4680 + 187};
// The red line under the list: left, top, width, height.
constexpr int kHoldNoteTwips[4] = {3720, 4650, 3420, 480};

std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  // No --no-new-privs: the start-up refusal below needs file capabilities to bite.
  std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

// A hold service that hangs: its socket takes every connection, and reads
// and answers nothing.
class SilentSocket {
 public:
  explicit SilentSocket(const fs::path& path) {
    listen_ = testsupport::BindSocketFile(path, SOCK_SEQPACKET, 16);
    if (listen_ < 0) return;
    fs::permissions(path, fs::perms(0666));  // the monitor runs as another user
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) kept_.push_back(c);
      }
    });
  }
  ~SilentSocket() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const int c : kept_) ::close(c);
    if (listen_ >= 0) ::close(listen_);
  }
  bool ready() const { return listen_ >= 0; }

 private:
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<int> kept_;
  std::thread thread_;
};

class HoldsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/dbus-daemon"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
    fs::permissions(tmp_.path(), fs::perms(0755));
    app_ = tmp_.path() / "app";
    fs::create_directories(app_ / "Signature");
    fs::copy_file(VELMORIX_BINARY_DIR "/src/app/velmorix", app_ / "velmorix");
    tmp_.Write("app/Signature/main.db", kSignatures);
    run_ = tmp_.path() / "run";
    fs::create_directories(run_);
    ASSERT_EQ(::chown(run_.c_str(), kNobody, kNobody), 0);
    fs::permissions(run_, fs::perms::owner_all);
    fs::create_directories(tmp_.path() / "w");
    fs::permissions(tmp_.path() / "w", fs::perms(0755));
  }

  // `silent`: a socket that never answers in the hold service's place.
  void StartAll(bool silent = false) {
    socket_ = tmp_.path() / "holdd.sock";
    if (silent) {
      silent_ = std::make_unique<SilentSocket>(socket_);
      ASSERT_TRUE(silent_->ready()) << std::strerror(errno);
    } else {
      service_ = std::make_unique<testsupport::HoldService>(socket_, tmp_.path() / "holdd.err");
      if (!service_->ready()) GTEST_SKIP() << service_->why();
    }
    bus_ = std::make_unique<Child>(AsNobody(testsupport::PrivateBusCommand(run_ / "bus")),
                                   std::vector<std::string>{"PATH=/usr/bin:/bin"}, tmp_.path() / "bus.err");
    address_ = bus_->ReadLine();
    ASSERT_FALSE(address_.empty()) << "dbus-daemon did not start: " << Read(tmp_.path() / "bus.err");
    if (::access("/usr/bin/Xvfb", X_OK) == 0 && ::access("/usr/bin/xdotool", X_OK) == 0) {
      // Xvfb picks a free display and names it once it accepts clients.
      xvfb_ =
          std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                                           "1024x768x24", "-nolisten", "tcp", "-ac"},
                                  std::vector<std::string>{"PATH=/usr/bin:/bin"}, tmp_.path() / "xvfb.err");
      const std::string number = xvfb_->ReadLine();
      if (!number.empty()) display_ = ":" + number;
    }
    fm_ = std::make_unique<Child>(
        AsNobody({VELMORIX_BINARY_DIR "/tools/velmorix-fake-filemanager", "--bus", address_}), Env(),
        tmp_.path() / "filemanager.err");
    ASSERT_EQ(fm_->ReadLine().rfind("ready ", 0), 0u) << Read(tmp_.path() / "filemanager.err");
    monitor_ = std::make_unique<Child>(AsNobody({(app_ / "velmorix").string(), "/S"}), Env(),
                                       tmp_.path() / "monitor.err");
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + address_, "XDG_RUNTIME_DIR=" + run_.string(),
                                 "HOME=" + run_.string(), "PATH=/usr/bin:/bin",
                                 "VELMORIX_HOLDD_SOCKET=" + socket_.string()};
    if (display_.empty()) {
      env.push_back("QT_QPA_PLATFORM=offscreen");
    } else {
      env.push_back("QT_QPA_PLATFORM=xcb");
      env.push_back("DISPLAY=" + display_);
    }
    return env;
  }

  void Send(const std::string& command) {
    EXPECT_TRUE(testsupport::SendCommand(*fm_, command)) << "no acknowledgement of: " << command;
  }

  // A folder of uid 65534 with a detected file, shown in a window; `also`
  // is shown in another window at the same time.
  fs::path Show(const std::string& name, const fs::path& also = {}) {
    const fs::path folder = tmp_.path() / "w" / name;
    const fs::path file = tmp_.Write(folder / "virus", kDetected);
    for (const fs::path& p : {folder, file}) EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    fs::permissions(folder, fs::perms(0755));
    fs::permissions(file, fs::perms(0644));
    Send("begin");
    Send("set /velmorix/" + name + " " + testsupport::FileUri(folder));
    if (!also.empty()) Send("set /velmorix/also " + testsupport::FileUri(also));
    Send("commit");
    return file;
  }

  bool Refused(const fs::path& file) { return TryAs(kOtherUser, Access::Read, file) == "EPERM"; }

  // The shown alert window's id, or empty.
  std::string ShownWindow() {
    std::string win;
    std::istringstream(
        Shell("DISPLAY=" + display_ +
              " xdotool search --onlyvisible --name '^Velmorix Antivirus 2013$' 2>/dev/null")) >>
        win;
    return win;
  }

  // X, Y, width and height of a window.
  std::vector<int> Geometry(const std::string& win) {
    std::vector<int> g(4, 0);
    testsupport::ParseGeometry(Shell("DISPLAY=" + display_ + " xdotool getwindowgeometry --shell " + win), g);
    return g;
  }

  void ClickIgnore(const std::string& win) {
    const std::vector<int> g = Geometry(win);
    const int x = g[0] + kIgnoreTwips[0] * g[2] / kClientTwips[0];
    const int y = g[1] + kIgnoreTwips[1] * g[3] / kClientTwips[1];
    Shell("DISPLAY=" + display_ + " xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) +
          " click 1");
  }

  bool PressIgnore() {
    std::string win;
    if (!Until([&] {
          win = ShownWindow();
          return !win.empty();
        }))
      return false;
    ClickIgnore(win);
    return true;
  }

  // Pixels of the red line's colour where the line stands, from a picture of
  // the window; -1 when none could be taken.
  int RedInHoldNote(const std::string& win) {
    const fs::path shot = tmp_.path() / "shot.ppm";
    fs::remove(shot);
    Shell("import -display " + display_ + " -window " + win + " -depth 8 " + shot.string() + " 2>/dev/null");
    std::ifstream in(shot, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    if (!(in >> magic >> w >> h >> max) || magic != "P6" || max != 255 || w <= 0 || h <= 0) return -1;
    in.get();
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
    if (!in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()))) return -1;
    const int x0 = kHoldNoteTwips[0] * w / kClientTwips[0], y0 = kHoldNoteTwips[1] * h / kClientTwips[1];
    const int x1 = (kHoldNoteTwips[0] + kHoldNoteTwips[2]) * w / kClientTwips[0];
    const int y1 = std::min(h, (kHoldNoteTwips[1] + kHoldNoteTwips[3]) * h / kClientTwips[1]);
    int red = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1 && x < w; ++x) {
        const unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
        red += p[0] > 150 && p[1] < 60 && p[2] < 60;  // the line's (192, 0, 0), give or take smoothing
      }
    return red;
  }

  void TearDown() override {
    if (!::testing::Test::HasFailure()) return;
    for (const char* log : {"monitor.err", "holdd.err", "filemanager.err", "bus.err"})
      std::printf("--- %s\n%s\n", log, Read(tmp_.path() / log).c_str());
  }

  testsupport::TempDir tmp_;
  fs::path app_, run_, socket_;
  std::string address_, display_;
  std::unique_ptr<testsupport::HoldService> service_;
  std::unique_ptr<SilentSocket> silent_;
  std::unique_ptr<Child> bus_, xvfb_, fm_, monitor_;
};

TEST_F(HoldsEndToEnd, ADetectedFileIsRefusedToAnotherUserUntilIgnoreOrTheMonitorDies) {
  StartAll();
  if (IsSkipped()) return;
  const fs::path first = Show("first");
  ASSERT_TRUE(Until([&] { return Refused(first); })) << "never held";
  EXPECT_EQ(TryAs(kNobody, Access::Read, first), "EPERM") << "the monitor's user is another process too";
  if (display_.empty()) {
    std::printf("\"Ignore\" not pressed: Xvfb or xdotool is missing\n");
  } else {
    // A press before the window takes input is lost: press again until it works.
    EXPECT_TRUE(Until([&] { return PressIgnore() && !Refused(first); })) << "still held after Ignore";
  }
  const fs::path second = Show("second");
  ASSERT_TRUE(Until([&] { return Refused(second); })) << "never held";
  monitor_->Stop(SIGKILL);
  // A round trip of another client comes after the service saw the death.
  const int sock = testsupport::ConnectHoldd(service_->socket());
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(testsupport::Ask(sock, holdproto::Op::Release, null).rfind("refused", 0), 0u);
  ::close(null);
  ::close(sock);
  EXPECT_FALSE(Refused(second)) << "the killed monitor's hold stayed";
  EXPECT_EQ(testsupport::Warnings(Read(tmp_.path() / "monitor.err")).find("velmorix:"), std::string::npos)
      << "no warning with the service";
}

// A FUSE file system whose reads of one file never answer, as a dead
// network share's: it costs only that file. The listed file beside the mount
// and another window's listed file are held, "Ignore" is served and SIGTERM
// ends the monitor with status 0 while the read still hangs in the kernel,
// and one line names the folder that does not answer.
TEST_F(HoldsEndToEnd, AFileSystemThatDoesNotAnswerFreezesNothing) {
  const fs::path stallfs = VELMORIX_BINARY_DIR "/tests/velmorix-test-stallfs";
  if (!fs::exists(stallfs)) GTEST_SKIP() << "the test file system was not built (libfuse3-dev is missing)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened here";
  StartAll();
  if (IsSkipped()) return;
  const fs::path folder = tmp_.path() / "w" / "stuck";
  const fs::path mount = folder / "mnt";
  fs::create_directories(mount);
  for (const fs::path& p : {folder, mount}) {
    EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    fs::permissions(p, fs::perms(0755));
  }
  Child fuse({stallfs.string(), mount.string(), "-f", "-o", "allow_other"},
             {"PATH=/usr/bin:/bin", "VELMORIX_STALLFS_NO_READS=1"}, tmp_.path() / "stallfs.err");
  if (fuse.ReadLine() != "ready")
    GTEST_SKIP() << "the FUSE file system did not mount: " << Read(tmp_.path() / "stallfs.err");
  struct Unmount {
    fs::path at;
    ~Unmount() { std::system(("umount -l '" + at.string() + "' 2>/dev/null").c_str()); }
  } unmount{mount};

  const fs::path first = Show("stuck");
  ASSERT_TRUE(Until([&] { return Refused(first); })) << "the file beside the mount was never held";
  EXPECT_EQ(fuse.ReadLine(), "reading") << "the monitor never read the file on the mount";
  const std::string line = "velmorix: " + mount.string() + " does not answer\n";
  EXPECT_TRUE(Until([&] { return Read(tmp_.path() / "monitor.err").find(line) != std::string::npos; }))
      << "no line names the folder: " << Read(tmp_.path() / "monitor.err");
  const fs::path second = Show("second");
  ASSERT_TRUE(Until([&] { return Refused(second); })) << "the second window's file was never held";
  if (display_.empty()) {
    std::printf("\"Ignore\" not pressed: Xvfb or xdotool is missing\n");
  } else {
    EXPECT_TRUE(Until([&] { return PressIgnore() && !Refused(first) && !Refused(second); }))
        << "still held after Ignore";
  }
  ASSERT_TRUE(fuse.Running());
  EXPECT_EQ(monitor_->Stop(SIGTERM), 0);
  EXPECT_EQ(Read(tmp_.path() / "monitor.err").find("answers again"), std::string::npos);
}

// The FUSE connection of the mount at `at` aborted (every request waiting
// on it fails), then the mount removed, whatever the test's end.
struct Unmounted {
  fs::path at;
  std::string abort;  // /sys/fs/fuse/connections/N/abort, once known
  ~Unmounted() {
    if (!abort.empty()) std::ofstream(abort) << "1\n";
    std::system(("umount -l '" + at.string() + "' 2>/dev/null").c_str());
  }
};

// A file system of a local user that stops answering: one that answers the
// file's read and then no lookup (nothing cached, so the name check at the
// file's turn is one), and one that answers neither the read nor the
// kernel's interrupt, and then nothing at all. Neither may keep the monitor:
// the files beside the mount and in other windows, also those shown after
// the stall, are held, "Ignore" is served, one line names the folder, and
// SIGTERM ends the monitor with status 0, its holds released, while its
// request still waits in the kernel. A third keeps its names but answers no
// look at a file's attributes after the read: the name check at the turn,
// told by the caches, asks it nothing, so nothing stalls. The window's own
// steps meet the others: one answers the first listing and no later one (the
// walk lists a folder's files and its subfolders apart), one never answers a
// subfolder's lookup, and one answers nothing, interrupts ignored, from
// before the mount is shown (in a window of its own too), so that its first
// open hangs.
struct Stall {
  const char* what;
  const char* mode;          // VELMORIX_STALLFS_MODE
  bool singleThreaded;       // nothing answered once one request hangs
  const char* said;          // the daemon's line once the monitor reached the stall
  const char* entryTimeout;  // how long the kernel keeps a looked-up name
  bool stalls;               // whether the monitor meets the stall
  bool fromTheStart;         // stalled before anything is shown; the mount shown itself too
};
void PrintTo(const Stall& c, std::ostream* os) { *os << c.what; }

class HoldsEndToEndStall : public HoldsEndToEnd, public ::testing::WithParamInterface<Stall> {};

TEST_P(HoldsEndToEndStall, AFileSystemThatStopsAnsweringKeepsNoMonitor) {
  const Stall& c = GetParam();
  const fs::path stallfs = VELMORIX_BINARY_DIR "/tests/velmorix-test-stallfs";
  if (!fs::exists(stallfs)) GTEST_SKIP() << "the test file system was not built (libfuse3-dev is missing)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened here";
  StartAll();
  if (IsSkipped()) return;
  const fs::path folder = tmp_.path() / "w" / "stuck";
  const fs::path mount = folder / "mnt";
  fs::create_directories(mount);
  for (const fs::path& p : {folder, mount}) {
    EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    fs::permissions(p, fs::perms(0755));
  }
  std::vector<std::string> argv{stallfs.string(), mount.string(), "-f", "-o", "allow_other"};
  if (c.singleThreaded) argv.push_back("-s");
  Child fuse(argv,
             {"PATH=/usr/bin:/bin", std::string("VELMORIX_STALLFS_MODE=") + c.mode,
              std::string("VELMORIX_STALLFS_ENTRY_TIMEOUT=") + c.entryTimeout},
             tmp_.path() / "stallfs.err");
  Unmounted unmounted{mount, {}};
  if (fuse.ReadLine() != "ready")
    GTEST_SKIP() << "the FUSE file system did not mount: " << Read(tmp_.path() / "stallfs.err");
  struct stat st {};
  ASSERT_EQ(::stat(mount.c_str(), &st), 0);
  unmounted.abort = "/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev)) + "/abort";

  if (c.fromTheStart) {
    ASSERT_EQ(::kill(fuse.pid(), SIGUSR1), 0);
    ASSERT_EQ(fuse.ReadLine(), "armed");
  }
  const fs::path beside = Show("stuck", c.fromTheStart ? mount : fs::path());
  ASSERT_TRUE(Until([&] { return Refused(beside); })) << "the file beside the mount was never held";
  EXPECT_EQ(fuse.ReadLine(), c.said) << "the monitor never reached the stall";
  const std::string line = "velmorix: " + mount.string() + " does not answer\n";
  if (c.stalls) {
    EXPECT_TRUE(Until([&] { return Read(tmp_.path() / "monitor.err").find(line) != std::string::npos; }))
        << "no line names the folder: " << Read(tmp_.path() / "monitor.err");
  }
  const fs::path second = Show("second");
  ASSERT_TRUE(Until([&] { return Refused(second); })) << "the second window's file was never held";
  // The first window's scan has ended: the second's comes after it.
  if (!c.stalls) {
    EXPECT_EQ(Read(tmp_.path() / "monitor.err").find(line), std::string::npos);
    EXPECT_EQ(fuse.ReadLine(std::chrono::milliseconds(200)), "")
        << "the monitor asked the file system after the read";
  }
  if (display_.empty()) {
    std::printf("\"Ignore\" not pressed: Xvfb or xdotool is missing\n");
  } else {
    EXPECT_TRUE(Until([&] { return PressIgnore() && !Refused(beside) && !Refused(second); }))
        << "still held after Ignore";
  }
  const fs::path third = Show("third");
  ASSERT_TRUE(Until([&] { return Refused(third); })) << "a folder shown after the stall was never scanned";
  ASSERT_TRUE(fuse.Running());
  std::chrono::microseconds took{};
  EXPECT_EQ(monitor_->StopWithin(SIGTERM, testsupport::kPatience, took), 0)
      << "SIGTERM did not end the monitor";
  std::printf("SIGTERM ended the monitor after %.1f ms\n", took.count() / 1000.0);
  EXPECT_FALSE(Refused(third)) << "the ended monitor's hold stayed";
  EXPECT_EQ(Read(tmp_.path() / "monitor.err").find("answers again"), std::string::npos);
}
INSTANTIATE_TEST_SUITE_P(
    FileSystems, HoldsEndToEndStall,
    ::testing::Values(
        Stall{"lookups stop after a read", "lookups", false, "armed", "0", true, false},
        Stall{"nothing answered, interrupts ignored", "deaf", true, "reading", "0", true, false},
        Stall{"names kept, attributes stop after a read", "lookups", false, "armed", "3600", false, false},
        Stall{"listings stop after the first", "listings", false, "armed", "0", true, false},
        Stall{"a subfolder's lookup never answered", "subfolders", false, "stalled lookup", "0", true, false},
        Stall{"nothing answered from the first open, interrupts ignored", "gated", true, "stalled opendir",
              "0", true, true}),
    testsupport::WhatName());

// A hold service that takes the connection and never answers: the detected
// file's row is shown, the red line and one line on standard error say the
// file is not held yet, "Ignore" is served, and SIGTERM ends the monitor
// with status 0, all while the request is still unanswered.
TEST_F(HoldsEndToEnd, AHoldServiceThatNeverAnswersFreezesNothing) {
  StartAll(true);
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path file = Show("silent");
  const std::string line =
      "velmorix: held files stay readable to other programs until the hold service answers "
      "(the hold service at " +
      socket_.string() + " does not answer); see journalctl -u velmorix-holdd\n";
  EXPECT_TRUE(Until([&] { return Read(tmp_.path() / "monitor.err").find(line) != std::string::npos; }))
      << "no line says the service does not answer: " << Read(tmp_.path() / "monitor.err");
  EXPECT_FALSE(Refused(file)) << "held without a service that answers";
  const bool window = !display_.empty() && ::access("/usr/bin/import", X_OK) == 0;
  if (window) {
    std::string win;
    ASSERT_TRUE(Until([&] { return !(win = ShownWindow()).empty(); }))
        << "the alert with the row was never shown";
    EXPECT_TRUE(Until([&] { return RedInHoldNote(win) > 20; })) << "no red line under the list";
    // A press before the window takes input is lost: press again until it is served.
    EXPECT_TRUE(Until([&] {
      if (const std::string shown = ShownWindow(); !shown.empty()) ClickIgnore(shown);
      return ShownWindow().empty();
    })) << "\"Ignore\" was not served";
  }
  EXPECT_EQ(monitor_->Stop(SIGTERM), 0);
  const std::string said = Read(tmp_.path() / "monitor.err");
  EXPECT_EQ(said.find(line), said.rfind(line)) << "said more than once:\n" << said;
  if (!window) GTEST_SKIP() << "the window's part needs Xvfb, xdotool and ImageMagick's import";
}

// Root gets no AT_SECURE from file capabilities, so the start is a stranger's.
TEST_F(HoldsEndToEnd, WithFileCapabilitiesTheMonitorRefusesToStart) {
  if (::access("/usr/sbin/setcap", X_OK) != 0) GTEST_SKIP() << "setcap (libcap2-bin) is missing";
  const fs::path raised = app_ / "velmorix";
  fs::permissions(raised, fs::perms(0755));
  if (std::system(("/usr/sbin/setcap cap_sys_admin+ep " + raised.string() + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "file capabilities cannot be set on " << tmp_.path();
  const fs::path err = tmp_.path() / "raised.err";
  Child monitor(AsNobody({raised.string(), "/S"}), {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen"}, err);
  // Its standard output ends when it does; a monitor that runs on is the fault.
  const auto started = std::chrono::steady_clock::now();
  const std::string out = monitor.ReadLine(kPatience);
  if (std::chrono::steady_clock::now() - started >= kPatience) {
    monitor.Stop(SIGKILL);
    FAIL() << "the raised monitor started: " << out << Read(err);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(monitor.pid(), &status, 0), monitor.pid());
  ASSERT_TRUE(WIFEXITED(status));
  const std::string said = Read(err);
  if (WEXITSTATUS(status) == 126 || said.find("Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "this system does not start programs with file capabilities here: " << said;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(said,
            "velmorix: refusing to start with raised privileges (setuid, setgid or file capabilities); run "
            "it as the "
            "desktop user, holds come from the hold service velmorix-holdd\n");
}

}  // namespace
