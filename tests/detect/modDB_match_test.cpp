/*
 * Checks modDB::CheckFile, which looks up the fingerprint held in the window's text slot in the
 * loaded table. On a hit it adds a detection row to the window's list, writes the counter caption
 * and shows the window. Each load goes through modDB::LoadSignatures with a header line added.
 * Each check first writes the fingerprint into window.slot.text, as if modMei had just computed
 * it. modDB::state().work keeps the searched fingerprint and the entry found. Most checks use a
 * path with no file behind it, and such a file still gets its row.
 */
#include "detect/modDB.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contain/modLock.h"
#include "detect/modMei.h"
#include "platform/failure.h"
#include "platform/memory_window.h"
#include "support/modules.h"
#include "support/tempdir.h"

namespace {

// kZero is "00" followed by the tail the modMei tests use, which those tests give for empty and
// all-zero files; kBD carries the same tail.
const std::string kZero = "0079914R102910492019018";
const std::string kBD = "BD0079914R102910492019018";

class MatchTest : public testsupport::ModulesTest {
 protected:
  void SetUp() override { ModulesTest::SetUp(); }

  void Load(const std::string& entries) {
    modDB::LoadSignatures(dir.Write("Signature/main.db", "signatures\r\n" + entries));
  }

  // Checks `path` as if its fingerprint had just been computed.
  bool Check(const std::string& fingerprint, const std::filesystem::path& path) {
    window.slot.text = fingerprint;
    return modDB::CheckFile(window, path);
  }

  std::vector<std::string> RowTexts() const {
    std::vector<std::string> out;
    for (const auto& r : window.list.rows) out.push_back(r.text);
    return out;
  }

  testsupport::TempDir dir;
  platform::MemoryWindow window;
  std::filesystem::path gone = dir.path() / "gone.exe";  // no file: its hold fails
};

// Before any load nothing matches, not even an empty fingerprint, and the window is left
// untouched: no rows, no counter writes, not shown.
TEST_F(MatchTest, NoTableMatchesNothing) {
  EXPECT_FALSE(Check(kZero, gone));
  EXPECT_FALSE(Check("", gone));
  EXPECT_TRUE(window.list.rows.empty());
  EXPECT_EQ(window.counter.writes, 0);
  EXPECT_FALSE(window.visible);
}

// A first load that fails after reading an entry leaves nothing to match, so the entry read before
// the bad line is never found.
TEST_F(MatchTest, FailedLoadMatchesNothing) {
  EXPECT_THROW(Load(kBD + ":Stored\r\nno colon\r\n"), platform::Failure);
  EXPECT_FALSE(Check(kBD, gone));
  EXPECT_TRUE(window.list.rows.empty());
}

// Matching is exact and case-sensitive on the whole string: the duplicate AA finds entry 1, while
// aa, padded forms, a prefix and the empty string all miss.
TEST_F(MatchTest, LookupEqualsFirstEqualEntry) {
  Load("AA:X\r\nBB:Y\r\nAA:Z\r\ncc:W\r\nDD:V\r\n");
  struct Case {
    std::string fingerprint;
    bool hit;
    int entry;  // the first entry holding it
  } cases[] = {
      {"AA", true, 1},  {"BB", true, 2},   {"cc", true, 4},   {"DD", true, 5}, {"CC", false, 0},
      {"aa", false, 0}, {"AA ", false, 0}, {" AA", false, 0}, {"A", false, 0}, {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    EXPECT_EQ(Check(c.fingerprint, gone), c.hit);
    if (c.hit) {
      EXPECT_EQ(modDB::state().work.matchIndex, c.entry);
      EXPECT_EQ(window.list.rows.back().text, modDB::state().table.SigName[c.entry]);
    } else {
      EXPECT_EQ(modDB::state().work.matchIndex, 6) << "one past the last entry, as a search that found none";
    }
    EXPECT_EQ(modDB::state().work.fingerprint, c.fingerprint);
  }
  // Only hits add rows, in the order of the checks, so the four hits give X, Y, W and V.
  EXPECT_EQ(RowTexts(), (std::vector<std::string>{"X", "Y", "W", "V"}));
}

TEST_F(MatchTest, LowerCaseHexNeverMatches) {
  // modMei fingerprints are upper-case hex, so an entry written in lower case is never found.
  Load("bd0079914R102910492019018:Lower\r\n");
  EXPECT_FALSE(Check(kBD, gone));
}

// A hit fills one row: the text is the name up to its first |, with icon 1 and no check mark. sub1
// shows the path for display, while file.path keeps the original bytes, and the identity is known
// because the file exists.
TEST_F(MatchTest, DetectionRow) {
  Load(kBD + ":Example.A|first sample\r\n" + kZero + ":|remark only\r\n");
  const auto path = dir.Write("bad \xFF.exe", "x");
  ASSERT_TRUE(Check(kBD, path));

  ASSERT_EQ(window.list.rows.size(), 1u);
  const auto& row = window.list.rows[0];
  EXPECT_EQ(row.text, "Example.A");
  EXPECT_EQ(row.smallIcon, 1);
  EXPECT_FALSE(row.checked);
#ifndef _WIN32
  EXPECT_EQ(row.sub1, (dir.path() / "bad \xEF\xBF\xBD.exe").string());  // bytes that are not UTF-8: U+FFFD
#endif
  EXPECT_EQ(row.sub2, "Virus File");
  EXPECT_EQ(row.file.path, path);  // the real bytes, for the delete
  EXPECT_TRUE(row.file.identity.known);
  EXPECT_EQ(window.counter.caption, "1");
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(modDB::state().table.SigName[1], "Example.A|first sample");  // the table keeps the remark

  // A name that begins with "|" shows as empty text.
  ASSERT_TRUE(Check(kZero, gone));
  EXPECT_EQ(window.list.rows[1].text, "");
}

// An empty name throws before a row is added, the counter is written or the window is shown.
TEST_F(MatchTest, EmptyNameFailsBeforeAnythingIsDone) {
  Load(kBD + ":\r\n");
  EXPECT_THROW(Check(kBD, gone), platform::Failure);
  EXPECT_TRUE(window.list.rows.empty());
  EXPECT_EQ(window.counter.writes, 0);
  EXPECT_FALSE(window.visible);
}

// The caption is the list's row count, not a running total: after three hits and a cleared list,
// the next hit shows 1.
TEST_F(MatchTest, CounterFollowsTheRowCount) {
  Load(kBD + ":Example.A\r\n");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Check(kBD, dir.path() / ("f" + std::to_string(i))));
  EXPECT_EQ(window.counter.caption, "3");
  EXPECT_EQ(window.shows, 3);
  window.list.Clear();  // what "Ignore" does to the list
  ASSERT_TRUE(Check(kBD, gone));
  EXPECT_EQ(window.counter.caption, "1");
}

// A path whose hold failed is reported again on each check, which gives two rows with the same
// sub1.
TEST_F(MatchTest, SamePathTwiceWhenItsHoldFailed) {
  Load(kBD + ":Example.A\r\n");
  ASSERT_TRUE(Check(kBD, gone));
  ASSERT_TRUE(Check(kBD, gone));
  ASSERT_EQ(window.list.rows.size(), 2u);
  EXPECT_EQ(window.list.rows[0].sub1, window.list.rows[1].sub1);
  EXPECT_EQ(window.counter.caption, "2");
}

// Uses the fingerprint read from each file. Element 0 is never summed, so FF 00 sums to 0 and
// gives kZero. In 00 01, element 1 is 1, which gives a window A sum of 1 and a miss. Four of the
// five files are reported.
TEST_F(MatchTest, AllZeroEntryReportsEmptyAndOneByteFiles) {
  Load(kZero + ":Zero\r\n");
  struct Case {
    std::string bytes;
    bool reported;
  } cases[] = {{"", true},
               {"M", true},
               {std::string(3000, '\0'), true},
               {std::string("\xFF\x00", 2), true},
               {std::string("\x00\x01", 2), false}};
  for (const auto& c : cases) {
    // The name joins the row count and the byte size so each file is new; the two two-byte files
    // differ by count because the first of them is reported.
    const auto path =
        dir.Write("z" + std::to_string(window.list.Count()) + "-" + std::to_string(c.bytes.size()), c.bytes);
    const modMei::Fingerprinted read = modMei::ComputeFingerprint(path, modMei::kWindow, window.Text1());
    EXPECT_EQ(modDB::CheckFile(window, path, &read), c.reported) << c.bytes.size() << " bytes";
  }
  EXPECT_EQ(window.counter.caption, "4");
}

}  // namespace
