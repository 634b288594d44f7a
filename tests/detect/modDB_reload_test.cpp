// The signature table taken in while the monitor runs: the one load, whole
// or not at all, and one line that says why a file was not taken.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "detect/modDB.h"
#include "platform/codepage.h"
#include "platform/failure.h"
#include "platform/memory_window.h"
#include "platform/runtime.h"
#include "support/modules.h"
#include "support/signature_swap.h"
#include "support/tempdir.h"

namespace {

using testsupport::SignatureFile;

const std::string kZero = "0079914R102910492019018";
const std::string kBD = "BD0079914R102910492019018";

std::string ManyEntries(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i)
    text += std::to_string(i) + "079914R102910492019018:Name" + std::to_string(i) + "\r\n";
  return SignatureFile(text);
}

class ReloadTest : public testsupport::ModulesTest {
 protected:
  // Every warning line goes to `warnings`. The table starts with Old.A under kBD and Old.B under
  // kZero. The fake watch on that path delivers whatever bytes are offered later.
  void SetUp() override {
    ModulesTest::SetUp();
    platform::SetWarningSink([this](const std::string& line) { warnings.push_back(line); });
    path = dir.Write("Signature/main.db", SignatureFile(kBD + ":Old.A\r\n" + kZero + ":Old.B\r\n"));
    modDB::LoadSignatures(path);
    ASSERT_EQ(modDB::state().table.SigCount, 2);
    watch = &testsupport::WatchSignaturesWithFake(path);
  }

  // The name a check of `fingerprint` reports; empty where none.
  std::string Found(const std::string& fingerprint) {
    // A fresh window for each call, so rows from earlier checks never answer; the path has no file
    // behind it.
    platform::MemoryWindow window;
    window.slot.text = fingerprint;
    if (!modDB::CheckFile(window, dir.path() / "gone")) return {};
    return window.list.rows.back().text;
  }

  // Takes what the watch was offered; true when a failure came out.
  bool Take(bool& swapped) {
    try {
      swapped = modDB::TakeNewSignatures();
      return false;
    } catch (const platform::Failure&) {
      return true;
    }
  }

  testsupport::TempDir dir;
  std::filesystem::path path;
  testsupport::FakeSignatureWatch* watch = nullptr;
  std::vector<std::string> warnings;
};

// An offered file that loads replaces both entries at once: kBD, which is only in the old file, no
// longer matches, Loads() moves and no warning is given.
TEST_F(ReloadTest, ANewFileReplacesTheTableWhole) {
  const std::uint64_t before = modDB::Loads();
  watch->Offer(SignatureFile("CC0079914R102910492019018:New.C\r\n" + kZero + ":New.B\r\n"));
  bool swapped = false;
  EXPECT_FALSE(Take(swapped));
  EXPECT_TRUE(swapped);
  EXPECT_EQ(modDB::state().table.SigCount, 2);
  EXPECT_EQ(Found("CC0079914R102910492019018"), "New.C");
  EXPECT_EQ(Found(kZero), "New.B");
  EXPECT_EQ(Found(kBD), "") << "an entry of the old file only is gone with it";
  EXPECT_NE(modDB::Loads(), before);
  EXPECT_TRUE(warnings.empty());

  // Nothing offered since: nothing taken, the table as it is.
  EXPECT_FALSE(Take(swapped));
  EXPECT_FALSE(swapped);
  EXPECT_EQ(Found(kZero), "New.B");
}

// Offering the same entries again reports a swap but leaves Loads() unchanged; changing one name
// makes Loads() move.
TEST_F(ReloadTest, TheSameEntriesAgainTakeNothingNewIn) {
  const std::uint64_t before = modDB::Loads();
  watch->Offer(SignatureFile(kBD + ":Old.A\r\n" + kZero + ":Old.B\r\n"));
  bool swapped = false;
  EXPECT_FALSE(Take(swapped));
  EXPECT_TRUE(swapped);
  EXPECT_EQ(modDB::Loads(), before) << "the shown folders would be walked again for nothing";
  // One name more is a new table.
  watch->Offer(SignatureFile(kBD + ":Old.A\r\n" + kZero + ":Other\r\n"));
  EXPECT_FALSE(Take(swapped));
  EXPECT_NE(modDB::Loads(), before);
}

TEST_F(ReloadTest, AFileThatFailsKeepsTheTableInUseAndSaysWhyOnce) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string says;
  } cases[] = {
      {"empty file", "", "the file is empty"},
      {"line feeds alone", "h\nAA:One\n", "no line end"},
      {"trailing blank line", SignatureFile(kZero + ":New\r\n\r\n"), "empty line at line 3"},
      {"entry without colon", SignatureFile(kZero + ":New\r\nCC\r\n"), "no \":\" on line 3"},
      {"two carriage returns in a row", SignatureFile("\r\n" + kZero + ":New\r\n"), "empty line at line 2"},
      {"32767 entries", ManyEntries(32767), "Overflow"},
      {"32768 entries", ManyEntries(32768), "Overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    warnings.clear();
    const std::uint64_t before = modDB::Loads();
    watch->Offer(c.bytes);
    bool swapped = false;
    EXPECT_TRUE(Take(swapped));
    EXPECT_EQ(modDB::state().table.SigCount, 2);
    EXPECT_EQ(Found(kBD), "Old.A");
    EXPECT_EQ(Found(kZero), "Old.B");
    // This is entry 10 of the many-entry files, so a miss shows that none of their entries got in.
    EXPECT_EQ(Found("10079914R102910492019018"), "") << "no entry of the failed file is used";
    EXPECT_EQ(modDB::Loads(), before);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.says), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(platform::PathToDisplay(path)), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("the 2 entries loaded before stay in use"), std::string::npos) << warnings[0];
  }
}

// A file the watch could not read throws as well, and its warning carries the watch's own reason.
TEST_F(ReloadTest, AFileTheWatchCouldNotReadKeepsTheTable) {
  watch->OfferUnreadable("cannot open it: Permission denied");
  bool swapped = false;
  EXPECT_TRUE(Take(swapped));
  EXPECT_EQ(Found(kZero), "Old.B");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("cannot open it: Permission denied"), std::string::npos) << warnings[0];
}

// Names in a taken file are converted from the ANSI code page to UTF-8, as loads at start do.
TEST_F(ReloadTest, TheFileTakenGoesThroughTheAnsiCodePage) {
  watch->Offer(SignatureFile(kZero + ":Caf\xE9\r\n"));
  bool swapped = false;
  EXPECT_FALSE(Take(swapped));
  EXPECT_EQ(modDB::state().table.SigName[1], "Caf\xC3\xA9");
}

// A failed first load leaves no table, and its warning says that no signatures are in use instead
// of counting entries kept.
TEST_F(ReloadTest, AFailedLoadAtStartSaysWhyToo) {
  modDB::Reset();
  warnings.clear();
  EXPECT_THROW(modDB::LoadSignatures(dir.Write("Signature/main.db", "no line end")), platform::Failure);
  EXPECT_EQ(modDB::state().table.SigCount, 0);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("no signatures are in use"), std::string::npos) << warnings[0];
}

TEST_F(ReloadTest, WithoutAWatchNothingIsTaken) {
  modDB::Reset();
  modDB::WatchSignatures(path);  // no backend installed
  // Starts true so the test sees TakeNewSignatures set it to false.
  bool swapped = true;
  EXPECT_FALSE(Take(swapped));
  EXPECT_FALSE(swapped);
}

}  // namespace
