// After a new signature table comes in, the folders on show are checked
// once more with it: a file it lists is found where it already lay, and
// what was found before keeps its one row and its hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/Form1.h"
#include "contain/modLock.h"
#include "detect/modDB.h"
#include "platform/memory_window.h"
#include "platform/runtime.h"
#include "platform/shell_windows.h"
#include "support/child_posix.h"
#include "support/fake_runtime.h"
#include "support/modules.h"
#include "support/signature_swap.h"
#include "support/tempdir.h"

namespace {

using testsupport::SignatureFile;

const std::string kBD = "BD0079914R102910492019018";  // the ten bytes 01..0A
const std::string kZero = "0079914R102910492019018";  // an empty file
const std::string kDetected = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A";

struct ShownWindow final : platform::ShellWindow {
  explicit ShownWindow(std::string location) : location(std::move(location)) {}
  bool Busy() override { return false; }
  std::string LocationURL() override { return location; }
  std::string location;
};

struct ShownWindows final : platform::ShellWindows {
  std::int32_t Count() override { return static_cast<std::int32_t>(windows.size()); }
  std::vector<std::shared_ptr<platform::ShellWindow>> Items() override {
    return {windows.begin(), windows.end()};
  }
  std::vector<std::shared_ptr<platform::ShellWindow>> windows;
};

class SignatureSwapTick : public testsupport::ModulesTest {
 protected:
  void SetUp() override {
    ModulesTest::SetUp();
    platform::SetRuntime(&runtime);
    platform::SetWarningSink([this](const std::string& line) { warnings.push_back(line); });
    table = dir.Write("Signature/main.db", SignatureFile(kBD + ":Old.Virus\r\n"));
    modDB::LoadSignatures(table);
    watch = &testsupport::WatchSignaturesWithFake(table);
    folder = dir.path() / "shown";
    virus = dir.Write("shown/virus", kDetected);
    listedLater = dir.Write("shown/sub/listed-later", "");
    dir.Write("shown/plain", "plain text, listed nowhere\n");
    form = std::make_unique<app::Form1>(window, runtime);
    auto windows = std::make_unique<ShownWindows>();
    windows->windows.push_back(std::make_shared<ShownWindow>(testsupport::FileUri(folder)));
    form->ShellWins = std::move(windows);
  }
  void TearDown() override {
    modLock::UnlockAll();
    form.reset();
    ModulesTest::TearDown();
  }
  // Ticks once; the files this tick took up.
  int Tick() {
    const int before = window.progress.writes;
    form->Timer_Timer();
    return window.progress.writes - before;
  }
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (const auto& row : window.list.rows) out.push_back(row.text + " " + row.sub1);
    return out;
  }

  testsupport::TempDir dir;
  testsupport::FakeRuntime runtime;
  platform::MemoryWindow window;
  std::unique_ptr<app::Form1> form;
  testsupport::FakeSignatureWatch* watch = nullptr;
  std::filesystem::path table, folder, virus, listedLater;
  std::vector<std::string> warnings;
};

TEST_F(SignatureSwapTick, ShownFoldersAreCheckedOnceMoreWithANewTable) {
  EXPECT_EQ(Tick(), 3);
  const std::vector<std::string> first = {"Old.Virus " + virus.string()};
  ASSERT_EQ(Rows(), first);
  ASSERT_EQ(modLock::state().LockedCount, 1);
  EXPECT_EQ(Tick(), 0) << "a folder still on show is not walked again";

  watch->Offer(SignatureFile(kBD + ":Old.Virus\r\n" + kZero + ":New.Entry\r\n"));
  // The held file is taken up and fails its fingerprint: no second row.
  EXPECT_EQ(Tick(), 3);
  EXPECT_EQ(Rows(),
            (std::vector<std::string>{"Old.Virus " + virus.string(), "New.Entry " + listedLater.string()}));
  EXPECT_EQ(modLock::state().LockedCount, 2) << "the file from before is still held, and only once";
  EXPECT_EQ(window.Label3().Caption(), "2");
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(Tick(), 0) << "once only";
  EXPECT_TRUE(warnings.empty());
}

TEST_F(SignatureSwapTick, AFileThatFailsOrChangesNothingWalksNothingAgain) {
  ASSERT_EQ(Tick(), 3);
  watch->Offer(SignatureFile(kZero + ":New.Entry\r\n\r\n"));
  EXPECT_EQ(Tick(), 0);
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(Rows().size(), 1u);
  // The same entries again.
  watch->Offer(SignatureFile(kBD + ":Old.Virus\r\n"));
  EXPECT_EQ(Tick(), 0);
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(SignatureSwapTick, ATableTakenInDuringAScanWalksTheFolderAgainAfterIt) {
  // Offered while the first file of the first walk is taken up: the rest
  // of that walk uses it, and the next tick walks the whole folder again.
  bool offered = false;
  runtime.onYield = [&] {
    if (!offered && window.progress.writes == 1) {
      offered = true;
      watch->Offer(SignatureFile(kBD + ":Old.Virus\r\n" + kZero + ":New.Entry\r\n"));
    }
  };
  EXPECT_EQ(Tick(), 3);
  EXPECT_TRUE(offered);
  EXPECT_EQ(Tick(), 3);
  EXPECT_EQ(Tick(), 0);
  EXPECT_EQ(Rows().size(), 2u);
}

}  // namespace
