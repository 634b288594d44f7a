// A new signature table comes into a running scan between two files: every
// file is checked whole with one table, and what was found before stays.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "contain/modLock.h"
#include "detect/modDB.h"
#include "platform/fileinfo.h"
#include "platform/runtime.h"
#include "scan/modSearch.h"
#include "scan_fixture.h"
#include "support/signature_swap.h"

namespace {

const std::string kZero = scantest::kZero;
using scantest::Names;

// Records captions, and runs the test's hook as a file is taken up: after
// the scan's yield before it, before its fingerprint and check.
class HookLabel final : public platform::Label {
 public:
  std::string Caption() const override { return captions.empty() ? std::string() : captions.back(); }
  void SetCaption(const std::string& caption) override {
    captions.push_back(caption);
    if (onCaption) onCaption(captions.size());
  }
  std::vector<std::string> captions;
  std::function<void(std::size_t)> onCaption;
};

class SignatureSwap : public scantest::ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    form.progressView = &hook;
    modDB::LoadSignatures(dir.Write("Signature/main.db", testsupport::SignatureFile(kZero + ":Old\r\n")));
    watch = &testsupport::WatchSignaturesWithFake(dir.path() / "Signature/main.db");
    for (const char* name : {"f1", "f2", "f3", "f4"}) File(name);
  }
  Names RowTexts() const {
    Names out;
    for (const auto& row : form.list.rows) out.push_back(row.text);
    return out;
  }

  HookLabel hook;
  testsupport::FakeSignatureWatch* watch = nullptr;
};

TEST_F(SignatureSwap, ComesInBetweenTwoFilesNeverWhileOneIsChecked) {
  struct Case {
    const char* what;
    std::size_t offeredAtCaption;  // 0: before the scan
    Names rows;
  } cases[] = {
      {"offered before the scan", 0, {"New", "New", "New", "New"}},
      // Offered once f1 is taken up: f1 is checked with the table it began with.
      {"offered while the first file is checked", 1, {"Old", "New", "New", "New"}},
      {"offered while the third file is checked", 3, {"Old", "Old", "Old", "New"}},
      {"offered while the last file is checked", 4, {"Old", "Old", "Old", "Old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    modLock::UnlockAll();
    form.list.Clear();
    hook.captions.clear();
    modDB::LoadSignatures(dir.path() / "Signature/main.db");
    const std::string next = testsupport::SignatureFile(kZero + ":New\r\n");
    if (c.offeredAtCaption == 0) watch->Offer(next);
    hook.onCaption = [&](std::size_t n) {
      if (n == c.offeredAtCaption) watch->Offer(next);
    };
    EXPECT_FALSE(Scan());
    EXPECT_EQ(RowTexts(), c.rows);
    // One look before each file.
    EXPECT_GE(watch->looks, 4);
    watch->looks = 0;
    if (c.offeredAtCaption == 4) {
      // Taken at the next file, wherever that comes.
      EXPECT_TRUE(modDB::TakeNewSignatures());
    }
    EXPECT_EQ(modDB::state().table.SigName[1], "New");
  }
}

TEST_F(SignatureSwap, RowsAndHoldsFromBeforeStay) {
  // Found and held with the old table before the scan.
  const std::filesystem::path held = dir.Write("held", "");
  form.slot.text = kZero;
  ASSERT_TRUE(modDB::CheckFile(form, held));
  ASSERT_EQ(modLock::state().LockedCount, 1);
  const platform::DetectedFile before = form.list.File(1);

  hook.onCaption = [&](std::size_t n) {
    if (n == 2)
      watch->Offer(testsupport::SignatureFile("AB0079914R102910492019018:Other\r\n" + kZero + ":New\r\n"));
  };
  EXPECT_FALSE(Scan());
  EXPECT_EQ(RowTexts(), (Names{"Old", "Old", "Old", "New", "New"}));
  EXPECT_EQ(form.list.rows[0].sub1, platform::PathToDisplay(held));
  EXPECT_EQ(form.list.File(1).identity, before.identity);
  EXPECT_EQ(modLock::state().LockedCount, 5) << "every file found keeps its hold, the one from before too";
  EXPECT_EQ(form.Label3().Caption(), "5");
}

TEST_F(SignatureSwap, AFailingFileLeavesTheScanOnTheTableItHad) {
  std::vector<std::string> warnings;
  platform::SetWarningSink([&](const std::string& line) { warnings.push_back(line); });
  hook.onCaption = [&](std::size_t n) {
    if (n == 1) watch->Offer(testsupport::SignatureFile(kZero + ":New\r\n\r\n"));
  };
  EXPECT_FALSE(Scan());
  EXPECT_EQ(RowTexts(), (Names{"Old", "Old", "Old", "Old"}));
  EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
