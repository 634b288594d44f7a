// The alert window's handlers on the native window, a watch tick against a
// fake shell window list (Wine's ShellWindows has no Count or Item), and a
// picture of the window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/Form1.h"
#include "contain/modLock.h"
#include "detect/modDB.h"
#include "detect/modMei.h"
#include "platform/fileinfo.h"
#include "platform/win32/ui/native_window.h"
#include "support/fake_runtime.h"
#include "support/modules.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::win32ui::WindowProbe;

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
  const int row = lv.Add("Trojan\xE2\x80\xAE" "gpj", window->ImageList1().ListImageIndex(1));
  lv.SetSubItem(row, 1, "C:\\d\\invoice\xE2\x80\xAE" "fdp.exe\n\xE2\x80\x8Bnext");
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

TEST_F(NativeAlertWindow, Screenshot) {
  const char* target = std::getenv("VELMORIX_SCREENSHOT");
  if (!target) GTEST_SKIP() << "VELMORIX_SCREENSHOT names no file to write";
  DetectThroughTheTick("Downloads", "invoice.pdf.exe");
  // A second folder and file, so the list shows more than one row.
  DetectThroughTheTick("Games", "crack.exe");
  for (int i = 0; i < 20; ++i) runtime.DoEvents();
  ASSERT_TRUE(WindowProbe::SaveBitmap(*window, target));
}

}  // namespace
