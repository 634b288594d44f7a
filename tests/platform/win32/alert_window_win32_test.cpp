// The alert window's handlers on the native window, a watch tick against a
// fake shell window list (Wine's ShellWindows has no Count or Item), and a
// picture of the window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/Form1.h"
#include "contain/modLock.h"
#include "detect/modDB.h"
#include "detect/modMei.h"
#include "platform/fileinfo.h"
#include "platform/key_guard.h"
#include "platform/win32/ui/native_window.h"
#include "support/fake_runtime.h"
#include "support/modules.h"
#include "support/tempdir.h"
#include "support/window_probe_win32.h"

namespace {

namespace fs = std::filesystem;
using testsupport::WindowProbe;

class FakeWindow final : public platform::ShellWindow {
 public:
  FakeWindow(std::string url, bool busy) : url_(std::move(url)), busy_(busy) {}
  bool Busy() override { return busy_; }
  std::string LocationURL() override { return url_; }

 private:
  std::string url_;
  bool busy_;
};

class FakeShell final : public platform::ShellWindows {
 public:
  explicit FakeShell(std::vector<std::shared_ptr<platform::ShellWindow>> items) : items_(std::move(items)) {}
  std::int32_t Count() override { return static_cast<std::int32_t>(items_.size()); }
  std::vector<std::shared_ptr<platform::ShellWindow>> Items() override { return items_; }

 private:
  std::vector<std::shared_ptr<platform::ShellWindow>> items_;
};

// "file:///" and the path with forward slashes, as the shell gives it.
std::string Url(const fs::path& p) {
  std::string s = p.string();
  for (char& c : s)
    if (c == '\\') c = '/';
  return "file:///" + s;
}

class NativeAlertWindow : public testsupport::ModulesTest {
 protected:
  void SetUp() override {
    ModulesTest::SetUp();
    runtime.onYield = [this] { native.DoEvents(); };
    runtime.folder = dir.path();
    platform::SetRuntime(&runtime);
    window = platform::win32ui::CreateAlertWindow();
    form = std::make_unique<app::Form1>(*window, runtime);
    window->SetEvents(form.get());
  }
  void TearDown() override {
    modLock::UnlockAll();
    form.reset();
    window.reset();
    ModulesTest::TearDown();
    native.DoEvents();
  }

  // A listed file in folder `sub`, found by one watch tick of the real form.
  fs::path DetectThroughTheTick(const std::string& sub, const std::string& name) {
    const fs::path file = dir.Write(fs::path(sub) / name, "MZ sample that the test lists " + name);
    modMei::ComputeFingerprint(file, 202, window->Text1());
    const std::string print = window->Text1().Text();
    dir.Write("Signature/main.db", "[Velmorix signatures]\r\n" + print + ":Sample.Win32.Test|made here\r\n");
    const auto folder = file.parent_path();
    platform::SetShellWindowsFactory([folder] {
      return std::make_unique<FakeShell>(std::vector<std::shared_ptr<platform::ShellWindow>>{
          std::make_shared<FakeWindow>("http://example.invalid/", false),
          std::make_shared<FakeWindow>(Url(folder), false)});
    });
    form->Form_Load();  // "/S": iniT makes the collection and loads the table
    form->Timer_Timer();
    return file;
  }

  testsupport::TempDir dir;
  platform::win32ui::NativeRuntime native;
  testsupport::FakeRuntime runtime;
  std::unique_ptr<platform::AlertWindow> window;
  std::unique_ptr<app::Form1> form;
};

TEST_F(NativeAlertWindow, TickDetectsIntoTheNativeListAndHolds) {
  const fs::path file = DetectThroughTheTick("watched", "sample.exe");
  auto& lv = window->lv();
  ASSERT_EQ(lv.Count(), 1);
  EXPECT_EQ(lv.Text(1), "Sample.Win32.Test");
  EXPECT_EQ(lv.SubItem(1, 1), file.string());
  EXPECT_EQ(lv.SubItem(1, 2), "Virus File");
  EXPECT_EQ(lv.SmallIcon(1), 1);
  EXPECT_FALSE(lv.Checked(1));
  EXPECT_EQ(window->Label3().Caption(), "1");
  EXPECT_TRUE(window->Visible());
  EXPECT_TRUE(window->Timer().Enabled());
  EXPECT_EQ(modLock::state().LockedCount, 1);
  // A second tick on the same folder scans nothing new.
  form->Timer_Timer();
  EXPECT_EQ(lv.Count(), 1);
}

// The native list shows control, bidirectional and invisible characters as
// their escapes, as the Qt one does.
TEST_F(NativeAlertWindow, CellsShowWhatANameReallyIs) {
  auto& lv = window->lv();
  const int row = lv.Add(
      "Trojan\xE2\x80\xAE"
      "gpj",
      window->ImageList1().ListImageIndex(1));
  lv.SetSubItem(row, 1,
                "C:\\d\\invoice\xE2\x80\xAE"
                "fdp.exe\n\xE2\x80\x8Bnext");
  EXPECT_EQ(lv.Text(row), "Trojan\\u202Egpj");
  EXPECT_EQ(lv.SubItem(row, 1), "C:\\d\\invoice\\u202Efdp.exe\\u000A\\u200Bnext");
}

TEST_F(NativeAlertWindow, CheckAllCleanCheckAndIgnoreByClicks) {
  const fs::path file = DetectThroughTheTick("watched", "sample.exe");
  WindowProbe::ClickCheck1(*window);
  WindowProbe::ClickCheck1(*window);  // clears the box, still ticks every row
  EXPECT_FALSE(WindowProbe::Check1Ticked(*window));
  ASSERT_TRUE(window->lv().Checked(1));
  WindowProbe::ClickCommand1(*window);
  EXPECT_FALSE(window->Visible());
  EXPECT_EQ(window->lv().Count(), 1);  // rows stay
  WindowProbe::Clickkvbutton1(*window);
  EXPECT_EQ(window->lv().Count(), 0);
  EXPECT_EQ(modLock::state().LockedCount, 0);
  EXPECT_FALSE(fs::exists(file));  // marked at the click, gone once released
  EXPECT_EQ(window->Label3().Caption(), "1");
}

TEST_F(NativeAlertWindow, CleanCheckWithoutTicksKeepsTheWindowShown) {
  const fs::path file = DetectThroughTheTick("watched", "sample.exe");
  WindowProbe::ClickCommand1(*window);
  EXPECT_TRUE(window->Visible());
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(NativeAlertWindow, DraggedFrameReturnsToItsSize) {
  DetectThroughTheTick("watched", "sample.exe");
  WindowProbe::DragFrame(*window, 700, 500);
  int w = 0, h = 0;
  WindowProbe::OuterSize(*window, w, h);
  EXPECT_EQ(w, 8580 / 15);
  EXPECT_EQ(h, 5730 / 15);
}

TEST_F(NativeAlertWindow, CloseRequestReleasesAndUnloads) {
  const fs::path file = DetectThroughTheTick("watched", "sample.exe");
  WindowProbe::RequestClose(*window);
  EXPECT_FALSE(WindowProbe::Exists(*window));
  EXPECT_EQ(modLock::state().LockedCount, 0);
  const auto h = platform::win32api::CreateFileW(file.c_str(), 0x120001, 7, nullptr, 3, 0x80, 0);
  EXPECT_GT(h, 0);  // readable again
  platform::win32api::CloseHandle(h);
}

// A long path is cut in the middle to its column, as the list draws it:
// the name's end, its extension, stays in sight; the row keeps it whole.
TEST_F(NativeAlertWindow, ALongPathShowsItsEnd) {
  auto& lv = window->lv();
  std::string path = "C:\\Users\\user\\Downloads\\invoice.pdf";
  for (int i = 0; i < 120; ++i) path += ' ';
  path += ".com";
  const int row = lv.Add("EICAR-Test-File", window->ImageList1().ListImageIndex(1));
  lv.SetSubItem(row, 1, path);
  const std::string whole = lv.SubItem(row, 1);
  EXPECT_EQ(whole.substr(whole.size() - 10), "\\u0020.com");
  EXPECT_EQ(whole.rfind("C:\\Users\\user\\Downloads\\invoice.pdf \\u0020", 0), 0u);
  const std::string shown = WindowProbe::ShownPath(*window, row);
  SCOPED_TRACE(shown);
  EXPECT_LT(shown.size(), whole.size());
  EXPECT_NE(shown.find("\xE2\x80\xA6"), std::string::npos);  // cut, and marked so
  EXPECT_EQ(shown.substr(shown.size() - 4), ".com");
  EXPECT_EQ(shown.rfind("C:\\U", 0), 0u);
  // A path that fits is shown whole.
  lv.SetSubItem(row, 1, "C:\\d\\short.exe");
  EXPECT_EQ(WindowProbe::ShownPath(*window, row), "C:\\d\\short.exe");
}

// The virtual keys of Space and Return (VK_SPACE, VK_RETURN); <windows.h>
// is not for the core's headers.
constexpr unsigned kSpace = 0x20, kReturn = 0x0D;

class NativeAlertKeys : public NativeAlertWindow {
 protected:
  using Control = WindowProbe::Control;
  void SetUp() override {
    NativeAlertWindow::SetUp();
    WindowProbe::SetKeyClock(*window, [this] { return now; });
  }
  // Two rows, the first ticked, the list's focused row the second.
  void ShowTwoRows() {
    auto& lv = window->lv();
    lv.Clear();
    files.clear();
    for (const char* name : {"a.exe", "b.exe"}) {
      const fs::path file = dir.Write(fs::path("found") / name, "payload");
      const int row = lv.Add("Test", window->ImageList1().ListImageIndex(1));
      lv.SetSubItem(row, 1, file.string());
      lv.SetSubItem(row, 2, "Virus File");
      lv.SetFile(row, platform::DetectedFile{file, platform::IdentifyFile(file)});
      files.push_back(file);
    }
    lv.SetChecked(1, true);
    WindowProbe::FocusRow(*window, 2);
    window->Show();
    native.DoEvents();
  }
  std::string State() {
    auto& lv = window->lv();
    std::string s = window->Visible() ? "shown" : "hidden";
    s += " ticks=";
    for (int i = 1; i <= lv.Count(); ++i) s += lv.Checked(i) ? '1' : '0';
    s += " all=" + std::string(WindowProbe::Check1Ticked(*window) ? "1" : "0");
    int present = 0;
    for (const fs::path& f : files) present += fs::exists(f) ? 1 : 0;
    return s + " files=" + std::to_string(present) + " slot='" + window->Text1().Text() + "'";
  }
  void Press(unsigned key) {
    WindowProbe::PressKey(*window, key);
    native.DoEvents();
  }
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::vector<fs::path> files;
};

// Keys meant for another window that land in the alert as it comes up: in
// the first moment no control takes them; afterwards each works as before.
TEST_F(NativeAlertKeys, KeysInTheFirstMomentChangeNothingAndLaterWorkAsBefore) {
  const std::string untouched = "shown ticks=10 all=0 files=2 slot=''";
  const struct {
    Control control;
    unsigned key;
    std::string later;
  } cases[] = {
      {Control::Kvbutton1, kSpace, "hidden ticks= all=0 files=2 slot=''"},
      {Control::Command1, kSpace, "hidden ticks=10 all=0 files=1 slot=''"},
      {Control::Check1, kSpace, "shown ticks=11 all=1 files=2 slot=''"},
      {Control::Lv, kSpace, "shown ticks=11 all=0 files=2 slot=''"},
      {Control::Text1, kSpace, "shown ticks=10 all=0 files=2 slot=' '"},
      {Control::Kvbutton1, kReturn, untouched},
      {Control::Command1, kReturn, untouched},
      {Control::Lv, kReturn, untouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.control)) + " key " + std::to_string(c.key));
    ShowTwoRows();
    WindowProbe::Focus(*window, c.control);
    ASSERT_TRUE(WindowProbe::Focused(*window, c.control));
    ASSERT_EQ(State(), untouched);
    Press(c.key);
    EXPECT_EQ(State(), untouched) << "in the first moment";
    now += platform::KeyGuard::kQuiet - std::chrono::milliseconds(1);
    Press(c.key);
    EXPECT_EQ(State(), untouched) << "just before the moment ends";
    now += std::chrono::milliseconds(1);
    Press(c.key);
    EXPECT_EQ(State(), c.later) << "after the moment";
    window->Text1().SetText("");
    if (WindowProbe::Check1Ticked(*window)) {
      now += platform::KeyGuard::kQuiet;
      WindowProbe::Focus(*window, Control::Check1);
      Press(kSpace);  // clears the box again
    }
  }
}

// After an earlier "Ignore" or "Clean Check", clicked (the click leaves the
// focus on the button), the alert comes up with its focus on neither, and
// its keys start quiet; clicks work at once.
TEST_F(NativeAlertKeys, ShownAgainFocusesNeitherButtonAndClicksWorkAtOnce) {
  for (const Control clicked : {Control::Kvbutton1, Control::Command1}) {
    SCOPED_TRACE(static_cast<int>(clicked));
    ShowTwoRows();
    now += 2 * platform::KeyGuard::kQuiet;
    WindowProbe::Focus(*window, clicked);
    if (clicked == Control::Kvbutton1)
      WindowProbe::Clickkvbutton1(*window);
    else
      WindowProbe::ClickCommand1(*window);
    native.DoEvents();
    EXPECT_FALSE(window->Visible());
    ShowTwoRows();
    EXPECT_FALSE(WindowProbe::Focused(*window, Control::Kvbutton1));
    EXPECT_FALSE(WindowProbe::Focused(*window, Control::Command1));
    Press(kSpace);
    Press(kReturn);
    EXPECT_EQ(State(), "shown ticks=10 all=0 files=2 slot=''");
    WindowProbe::ClickCheck1(*window);  // a click in the first moment
    EXPECT_EQ(State(), "shown ticks=11 all=1 files=2 slot=''");
    WindowProbe::ClickCheck1(*window);
  }
}

TEST_F(NativeAlertWindow, Screenshot) {
  const char* target = std::getenv("VELMORIX_SCREENSHOT");
  if (!target) GTEST_SKIP() << "VELMORIX_SCREENSHOT names no file to write";
  DetectThroughTheTick("Downloads", "invoice.pdf.exe");
  // A second folder and file, so the list shows more than one row.
  DetectThroughTheTick("Games", "crack.exe");
  // A name padded out by blanks: the list cuts its path in the middle.
  DetectThroughTheTick("Mail", "invoice.pdf" + std::string(120, ' ') + ".com");
  for (int i = 0; i < 20; ++i) runtime.DoEvents();
  ASSERT_TRUE(WindowProbe::SaveBitmap(*window, target));
}

}  // namespace
