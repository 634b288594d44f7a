// The window list on a private session bus with the stand-in file manager:
// which answers of a window's object count it as open, and a window path
// that leaves the list and comes back closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/qt/dbus_shell_windows.h"
#include "support/child_posix.h"
#include "support/patience.h"
#include "support/qt_app.h"
#include "support/tempdir.h"

namespace {

using testsupport::Child;
using namespace std::chrono_literals;

// Only a fault runs into it: each wait ends on the answer it waits for.
using testsupport::kPatience;

class ShellWindowsOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::QtApp();
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is missing (package dbus)";
    bus_ = std::make_unique<Child>(testsupport::PrivateBusCommand(dir_.path() / "bus"),
                                   std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir_.path() / "bus.err");
    address_ = bus_->ReadLine();
    ASSERT_FALSE(address_.empty()) << "dbus-daemon did not start";
    // Read once, at the first use of the session bus in this process.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    fm_ = StartFileManager({});
    windows_ = platform::qt::DBusShellWindowsFactory()();
    ASSERT_NE(windows_, nullptr);
  }

  std::unique_ptr<Child> StartFileManager(const std::vector<std::string>& options) {
    std::vector<std::string> argv{VELMORIX_BINARY_DIR "/tools/velmorix-fake-filemanager", "--bus", address_};
    argv.insert(argv.end(), options.begin(), options.end());
    auto fm = std::make_unique<Child>(
        argv, std::vector<std::string>{"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen"},
        dir_.path() / ("fm" + std::to_string(++started_) + ".err"));
    const std::string ready = fm->ReadLine();
    EXPECT_EQ(ready.rfind("ready ", 0), 0u) << "stand-in file manager: '" << ready << "'";
    return fm;
  }

  // A command and its acknowledgement; other lines are kept for Await.
  void Send(Child& fm, const std::string& command) {
    EXPECT_TRUE(testsupport::SendCommand(fm, command, &said_)) << "no acknowledgement of: " << command;
  }

  // The locations the list shows now, after the events that have arrived.
  std::vector<std::string> Shown() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    std::vector<std::string> out;
    for (const auto& w : windows_->Items()) out.push_back(w->LocationURL());
    return out;
  }
  bool IsShown(const std::string& location) {
    const auto shown = Shown();
    return std::find(shown.begin(), shown.end(), location) != shown.end();
  }

  // Runs the event loop, counting as a tick does (which paces the list's
  // checks), until the file manager says `line`.
  bool AwaitSaid(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::find(said_.begin(), said_.end(), line) != said_.end()) {
        said_.clear();
        return true;
      }
      windows_->Count();
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      if (const std::string l = fm_->ReadLine(5ms); !l.empty()) said_.push_back(l);
    }
    return false;
  }

  // A fresh open window, asked after everything before it: once it shows,
  // every earlier answer has been taken up (the bus keeps their order).
  void Settle() {
    const std::string path = "/velmorix/barrier" + std::to_string(++barriers_);
    const std::string location = "file:///barrier" + std::to_string(barriers_);
    Send(*fm_, "set " + path + " " + location);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!IsShown(location) && std::chrono::steady_clock::now() < deadline) {
      if (const std::string l = fm_->ReadLine(5ms); !l.empty()) said_.push_back(l);
    }
    ASSERT_TRUE(IsShown(location)) << "the barrier window never showed";
    Send(*fm_, "remove " + path);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<Child> bus_, fm_;
  std::string address_;
  std::unique_ptr<platform::ShellWindows> windows_;
  std::vector<std::string> said_;
  int started_ = 0, barriers_ = 0;
};

// Real file managers answer for a closed window in several ways; only an
// answer that says nothing about the window leaves it as it was.
TEST_F(ShellWindowsOnBus, EachAnswerOfAClosedWindow) {
  struct Case {
    const char* answer;
    bool shownOnceOpen;  // open and shown, then closed but kept in the list
    bool shownIfClosedAtOnce;
  } cases[] = {
      {"object", false, false},   {"method", false, false}, {"interface", false, false},
      {"standard", false, false}, {"failed", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("answer ") + c.answer);
    const std::string w = "/velmorix/window/" + std::to_string(++n);
    const std::string p = "file:///P" + std::to_string(n), q = "file:///Q" + std::to_string(n);
    Send(*fm_, std::string("answer ") + c.answer);

    Send(*fm_, "set " + w + " " + p);
    Settle();
    ASSERT_TRUE(IsShown(p));
    Send(*fm_, "forget " + w);
    ASSERT_TRUE(AwaitSaid("gone " + w)) << "the list never checked the window again";
    Settle();
    EXPECT_EQ(IsShown(p), c.shownOnceOpen);

    const std::string v = w + "/closed";
    Send(*fm_, "begin");
    Send(*fm_, "set " + v + " " + q);
    Send(*fm_, "forget " + v);
    Send(*fm_, "commit");
    ASSERT_TRUE(AwaitSaid("gone " + v));
    Settle();
    EXPECT_EQ(IsShown(q), c.shownIfClosedAtOnce);
    Send(*fm_, "remove " + w);
    Send(*fm_, "remove " + v);
  }
}

// GTK's window objects name their interfaces in single quotes.
TEST_F(ShellWindowsOnBus, AnOpenWindowCountsWhicheverQuotesItsAnswerUses) {
  for (const char* quote : {"double", "single"}) {
    SCOPED_TRACE(quote);
    const std::string location = std::string("file:///") + quote;
    Send(*fm_, std::string("quote ") + quote);
    Send(*fm_, "set /velmorix/" + std::string(quote) + " " + location);
    Settle();
    EXPECT_TRUE(IsShown(location));
  }
}

// A path that leaves the list is a window that ended; the same path back,
// already closed and on another folder, is not the window that was open.
TEST_F(ShellWindowsOnBus, APathThatComesBackClosedOnAnotherFolderIsNotShown) {
  Send(*fm_, "set /velmorix/window/1 file:///P");
  Settle();
  ASSERT_TRUE(IsShown("file:///P"));
  Send(*fm_, "remove /velmorix/window/1");
  Settle();
  ASSERT_FALSE(IsShown("file:///P"));
  Send(*fm_, "begin");
  Send(*fm_, "set /velmorix/window/1 file:///Q");
  Send(*fm_, "forget /velmorix/window/1");
  Send(*fm_, "commit");
  Settle();
  EXPECT_FALSE(IsShown("file:///Q"));
}

}  // namespace
