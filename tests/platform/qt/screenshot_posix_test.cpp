// A picture of the shown alert window with three rows, taken from a real X
// server (Xvfb) and kept as a build artifact.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <QColor>
#include <QImage>
#include <QScreen>
#include <QThread>
#include <QWindow>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/Form1.h"
#include "platform/codepage.h"
#include "platform/qt/alert_window.h"
#include "platform/qt/hold_note.h"
#include "support/fake_runtime.h"
#include "support/qt_app.h"

namespace {

namespace fs = std::filesystem;

const char* kShotVariable = "VELMORIX_SCREENSHOT";

fs::path FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Waits for the child, killing it after `seconds` so that a stuck child
// fails the test instead of hanging it. Gives the wait status, or -1.
int WaitFor(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    ::usleep(50 * 1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

const char* kVariantVariable = "VELMORIX_SCREENSHOT_VARIANT";
const char* kRowsVariable = "VELMORIX_SCREENSHOT_ROWS";

// What the window asked of the window manager through the root window
// while it was shown: the _NET_ACTIVE_WINDOW messages sent there.
struct Asked {
  bool watched = false;  // a client of the test's own watched the root window
  std::vector<xcb_client_message_event_t> messages;
  std::vector<xcb_window_t> created;  // the windows made on the root meanwhile
};

// Draws the window in a child on an X server of its own and loads the
// picture; `variant` tells the child what to show, `rows` which rows.
QImage Shoot(const fs::path& shot, const std::string& variant, const char* rows = "three",
             Asked* asked = nullptr) {
  const fs::path xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) return {};
  fs::create_directories(shot.parent_path());
  fs::remove(shot);

  int displayPipe[2];
  EXPECT_EQ(::pipe(displayPipe), 0);
  const pid_t server = ::fork();
  EXPECT_GE(server, 0);
  if (server == 0) {
    ::close(displayPipe[0]);
    const std::string fd = std::to_string(displayPipe[1]);
    ::execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(displayPipe[1]);
  std::string display;
  pollfd readable{displayPipe[0], POLLIN, 0};
  while (::poll(&readable, 1, 30000) == 1) {
    char c = 0;
    if (::read(displayPipe[0], &c, 1) != 1 || c == '\n') break;
    display += c;
  }
  ::close(displayPipe[0]);
  if (display.empty()) {
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    ADD_FAILURE() << "Xvfb gave no display number";
    return {};
  }

  // A client that hears what is sent to the root window, as a window
  // manager does (without redirecting anything: the window still maps).
  xcb_connection_t* watcher = nullptr;
  xcb_atom_t active = XCB_ATOM_NONE;
  if (asked != nullptr) {
    watcher = xcb_connect((":" + display).c_str(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(watcher)).data;
    const char name[] = "_NET_ACTIVE_WINDOW";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(watcher, xcb_intern_atom(watcher, 0, sizeof name - 1, name), nullptr);
    if (!xcb_connection_has_error(watcher) && screen != nullptr && atom != nullptr) {
      active = atom->atom;
      const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
      asked->watched =
          xcb_request_check(watcher, xcb_change_window_attributes_checked(
                                         watcher, screen->root, XCB_CW_EVENT_MASK, &mask)) == nullptr;
    }
    std::free(atom);
  }

  const pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv(kShotVariable, shot.c_str(), 1);
    ::setenv(kVariantVariable, variant.c_str(), 1);
    ::setenv(kRowsVariable, rows, 1);
    ::execl("/proc/self/exe", "tests_qt", "--gtest_filter=AlertWindowScreenshot.DISABLED_DrawAndGrab",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const int status = WaitFor(child, 120);
  if (watcher != nullptr) {
    // The server has every event queued for the watcher by now: the child
    // ended after its requests reached it.
    std::free(xcb_get_input_focus_reply(watcher, xcb_get_input_focus(watcher), nullptr));
    for (xcb_generic_event_t* e; (e = xcb_poll_for_event(watcher)) != nullptr; std::free(e)) {
      const int type = e->response_type & 0x7f;
      if (type == XCB_CREATE_NOTIFY)
        asked->created.push_back(reinterpret_cast<xcb_create_notify_event_t*>(e)->window);
      if (type == XCB_CLIENT_MESSAGE && reinterpret_cast<xcb_client_message_event_t*>(e)->type == active)
        asked->messages.push_back(*reinterpret_cast<xcb_client_message_event_t*>(e));
    }
    xcb_disconnect(watcher);
  }
  ::kill(server, SIGTERM);
  WaitFor(server, 20);

  EXPECT_TRUE(status != -1 && WIFEXITED(status)) << "the drawing child did not end by itself";
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  QImage image(QString::fromStdString(shot.string()));
  EXPECT_FALSE(image.isNull()) << shot;
  std::printf("screenshot: %s\n", shot.c_str());
  return image;
}

// Clearly red pixels in a rectangle of the picture.
int RedPixels(const QImage& image, const QRect& area) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom() && y < image.height(); ++y)
    for (int x = area.left(); x <= area.right() && x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() > 120 && c.green() < 90 && c.blue() < 90) ++n;
    }
  return n;
}

TEST(AlertWindowScreenshot, ShownWithThreeRowsUnderXvfb) {
  if (FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
  const QImage image = Shoot(fs::path(VELMORIX_BINARY_DIR) / "artifacts" / "alert-window.png", "held");
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(556, 344));
  // Between "Ignore" and "Check All": nothing while every file is held.
  EXPECT_EQ(RedPixels(image, QRect(248, 310, 228, 32)), 0);
}

// The files the hold service could not hold: the rows as ever, and a line
// under the list that says so.
TEST(AlertWindowScreenshot, ShowsWhenFilesAreNotHeld) {
  if (FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
  const QImage image =
      Shoot(fs::path(VELMORIX_BINARY_DIR) / "artifacts" / "alert-window-not-held.png", "not-held");
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(556, 344));
  EXPECT_GT(RedPixels(image, QRect(248, 310, 228, 32)), 20) << "no note to be seen";
}

// Names that would read as another file (a right-to-left override), hide
// their end (a newline) or hold what shows nothing (a zero-width space).
TEST(AlertWindowScreenshot, NamesShownWithTheirEscapesUnderXvfb) {
  if (FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
  const QImage image =
      Shoot(fs::path(VELMORIX_BINARY_DIR) / "artifacts" / "alert-window-escapes.png", "held", "escapes");
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(556, 344));
}

// A window manager that keeps new windows below the active one (mutter)
// raises the alert only when asked, in the form a task list uses: the
// client message _NET_ACTIVE_WINDOW of the alert's window, 32-bit, source 2
// (on the user's behalf) and the current time.
TEST(AlertWindowScreenshot, ShownItAsksTheWindowManagerToMakeItActive) {
  if (FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
  Asked asked;
  const QImage image =
      Shoot(fs::path(VELMORIX_BINARY_DIR) / "artifacts" / "alert-window-asked.png", "held", "three", &asked);
  ASSERT_TRUE(asked.watched) << "the root window could not be watched";
  ASSERT_EQ(asked.messages.size(), 1u) << "one show, one request";
  const xcb_client_message_event_t& m = asked.messages.front();
  EXPECT_EQ(m.format, 32);
  EXPECT_EQ(m.data.data32[0], 2u) << "on the user's behalf";
  EXPECT_EQ(m.data.data32[1], static_cast<std::uint32_t>(XCB_CURRENT_TIME));
  EXPECT_NE(std::find(asked.created.begin(), asked.created.end(), m.window), asked.created.end())
      << "for the window shown";
}

// "invoice.pdf", 60 no-break spaces and braille blanks, ".com".
const std::string kBlankRun = [] {
  std::string s = "/home/user/Downloads/invoice.pdf";
  for (int i = 0; i < 30; ++i) s += "\xC2\xA0\xE2\xA0\x80";
  return s + ".com";
}();

// The same name padded with 150 ordinary spaces.
const std::string kSpaceRun = "/home/user/Downloads/invoice.pdf" + std::string(150, ' ') + ".com";

// Runs only as the child of the test above, on the X server it started.
TEST(AlertWindowScreenshot, DISABLED_DrawAndGrab) {
  const char* out = std::getenv(kShotVariable);
  if (out == nullptr) GTEST_SKIP() << "runs only as the child of ShownWithThreeRowsUnderXvfb";
  testsupport::QtApp();
  testsupport::FakeRuntime runtime;
  platform::qt::QtAlertWindow window;
  app::Form1 form(window, runtime);
  window.SetEvents(&form);

  struct Row {
    const char* name;
    const char* path;
  };
  const std::vector<Row> three = {
      {"Trojan.Agent.Gen", "/home/user/Downloads/setup-2013.exe"},
      {"W32.Sality.PE", "/home/user/Downloads/tools/keygen.exe"},
      {"Backdoor.IRCBot", "/media/usb/autorun/svchost.scr"},
  };
  const std::vector<Row> escapes = {
      {"Trojan.Agent.Gen",
       "/home/user/Downloads/invoice\xE2\x80\xAE"
       "fdp.exe"},
      {"W32.Sality.PE", "/home/user/Downloads/report.pdf\n\xE2\x80\x8B.exe"},
      {"Backdoor.IRCBot", "/home/user/Downloads/\xE2\x80\x8Bsvchost.scr"},
      // Blanks that would push ".com" out of the column, and a path longer
      // than it: the end stays in sight.
      {"EICAR-Test-File", kBlankRun.c_str()},
      {"EICAR-Test-File", kSpaceRun.c_str()},
      {"EICAR-Test-File", "/home/user/Documents/projects/2013/clients/northwind/archive/final/invoice.com"},
  };
  const char* which = std::getenv(kRowsVariable);
  const std::vector<Row>& rows = which != nullptr && std::string(which) == "escapes" ? escapes : three;
  platform::ListView& lv = window.lv();
  for (const auto& r : rows) {
    const int row = lv.Add(r.name, window.ImageList1().ListImageIndex(1));
    lv.SetSubItem(row, 1, platform::PathToDisplay(r.path));
    lv.SetSubItem(row, 2, "Virus File");
  }
  lv.SetChecked(2, true);
  window.Label3().SetCaption(std::to_string(lv.Count()));
  const char* variant = std::getenv(kVariantVariable);
  const bool notHeld = variant != nullptr && std::string(variant) == "not-held";
  if (notHeld) {
    // The first two rows' files, as the hold client has them without a service.
    for (int row = 1; row <= 2; ++row) {
      platform::DetectedFile f;
      f.path = rows[row - 1].path;
      f.identity = {1, static_cast<std::uint64_t>(row), true};
      lv.SetFile(row, f);
    }
    window.SetHoldCheck([](const platform::DetectedFile& f) {
      return f.identity.known ? platform::qt::HoldNoteReason(platform::KernelHoldState::Waiting)
                              : std::string();
    });
  }
  window.Show();
  EXPECT_EQ(
      window.HoldNoteText().toStdString(),
      notHeld ? "Not held: other programs can still read 2 files (the hold service is not running)" : "");
  for (int i = 0; i < 200 && !(window.windowHandle() && window.windowHandle()->isExposed()); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  ASSERT_TRUE(window.windowHandle() && window.windowHandle()->isExposed());
  for (int i = 0; i < 20; ++i) {  // let every repaint land
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  const QPixmap pixmap = window.screen()->grabWindow(window.winId());
  ASSERT_FALSE(pixmap.isNull());
  ASSERT_TRUE(pixmap.save(QString::fromLocal8Bit(out), "PNG"));
}

}  // namespace
