/*
 * Checks how modDB::LoadSignatures reads a signature file into the shared table in modDB::state().
 * The first line is skipped, and each later line holds one fingerprint:name entry ended by a
 * carriage return and a line feed. The fixture writes each byte string to a file in a temporary
 * folder and loads it. It reads the 1-based SigHash and SigName arrays back as pairs, so each case
 * compares the whole table. Other tests pin the failure texts, the entry limit, the creation of a
 * missing file, the code page conversion and the index of first entries.
 */
#include "detect/modDB.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/codepage.h"
#include "platform/failure.h"
#include "support/modules.h"
#include "support/tempdir.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Entry i has fingerprint i followed by a fixed tail and the name Name<i>, so every fingerprint
// differs and entry k's name can be checked by number.
std::string ManyEntries(int count) {
  std::string text = "header\r\n";
  for (int i = 1; i <= count; ++i)
    text += std::to_string(i) + "079914R102910492019018:Name" + std::to_string(i) + "\r\n";
  return text;
}

class LoadTest : public testsupport::ModulesTest {
 protected:
  // Loads `bytes` from a fresh file; true when the load ran to its end.
  bool Load(const std::string& bytes) {
    const auto path = dir.Write("Signature/main.db", bytes);
    // Only platform::Failure counts as a failed load; any other exception propagates and fails the
    // test.
    try {
      modDB::LoadSignatures(path);
      return true;
    } catch (const platform::Failure&) {
      return false;
    }
  }

  static Entries Table() {
    const auto& t = modDB::state().table;
    Entries out;
    // Entries sit at indices 1 through SigCount and element 0 is not part of the table, which is
    // why a table left by a failed load still has SigHash size 1.
    for (int i = 1; i <= t.SigCount; ++i) out.emplace_back(t.SigHash[i], t.SigName[i]);
    return out;
  }

  testsupport::TempDir dir;
};

// Each case gives the file's bytes, whether the load succeeds and the resulting table. With lone
// carriage returns the byte after each CR is dropped as a line feed would be, so BD00:A gives
// fingerprint D00 and CA:B gives A. A last entry without its CRLF is dropped without failing, and
// everything after a second colon is discarded.
TEST_F(LoadTest, FormatCases) {
  struct Case {
    const char* what;
    std::string bytes;
    bool loads;
    Entries entries;
  } cases[] = {
      {"worked example",
       "signatures\r\nBD0079914R102910492019018:Example.A|first "
       "sample\r\n0079914R102910492019018:Example.B\r\n",
       true,
       {{"BD0079914R102910492019018", "Example.A|first sample"}, {"0079914R102910492019018", "Example.B"}}},
      {"last entry without its line end", "h\r\nAA:One\r\nBB:Two", true, {{"AA", "One"}}},
      {"two colons: the remark is ignored", "h\r\nAA:Name:remark\r\n", true, {{"AA", "Name"}}},
      {"header that looks like an entry", "AA:Header\r\nBB:Entry\r\n", true, {{"BB", "Entry"}}},
      {"exactly one carriage return", "header only\r\n", true, {}},
      {"empty name field loads", "h\r\nAA:\r\n", true, {{"AA", ""}}},
      {"carriage returns alone lose the first character",
       "h\rBD00:A\rCA:B\r",
       true,
       {{"D00", "A"}, {"A", "B"}}},
      {"one-character fingerprint field becomes empty", "h\r\n:A\r\n", true, {{"", "A"}}},
      {"duplicates are all stored", "h\r\nAA:X\r\nAA:Y\r\n", true, {{"AA", "X"}, {"AA", "Y"}}},
      {"trailing blank line", "h\r\nAA:One\r\n\r\n", false, {}},
      {"line feeds alone", "h\nAA:One\nBB:Two\n", false, {}},
      {"empty file", "", false, {}},
      {"one line without line end", "AA:One", false, {}},
      {"entry without colon", "h\r\nAA:One\r\nBB\r\nCC:Three\r\n", false, {}},
      {"two carriage returns in a row", "h\r\r\nAA:One\r\n", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset before each case so that a failing case can be checked against an empty table and not
    // against the previous case's entries.
    modDB::Reset();
    EXPECT_EQ(Load(c.bytes), c.loads);
    EXPECT_EQ(Table(), c.entries);
    // The count stays 0 because the entries read before the bad line are never put into the table.
    if (!c.loads) {
      EXPECT_EQ(modDB::state().table.SigCount, 0);
    }
  }
}

TEST_F(LoadTest, FailureNamesTheLine) {
  struct Case {
    std::string bytes;
    std::string says;
  } cases[] = {
      {"", "empty"},
      {"h\nAA:B\n", "no line end"},
      {"h\r\nAA:B\r\n\r\n", "empty line at line 3"},
      {"h\r\nAA:B\r\nCC\r\nDD:E\r\n", "no \":\" on line 3"},
  };
  for (const auto& c : cases) {
    // No Reset here; only the failure text is checked, not the table.
    const auto path = dir.Write("x.db", c.bytes);
    try {
      modDB::LoadSignatures(path);
      ADD_FAILURE() << "loaded: " << c.bytes;
    } catch (const platform::Failure& f) {
      EXPECT_NE(std::string(f.what()).find(c.says), std::string::npos) << f.what();
    }
  }
}

// 32766 entries is the largest count that loads. 32767 fails after its entries are read and leaves
// neither entries nor index, and 32768 fails too.
TEST_F(LoadTest, EntryLimit) {
  EXPECT_TRUE(Load(ManyEntries(32766)));
  EXPECT_EQ(modDB::state().table.SigCount, 32766);
  EXPECT_EQ(modDB::state().table.SigName[32766], "Name32766");

  modDB::Reset();
  EXPECT_FALSE(Load(ManyEntries(32767)));
  EXPECT_EQ(modDB::state().table.SigCount, 0);
  EXPECT_TRUE(modDB::state().table.index.empty());

  modDB::Reset();
  EXPECT_FALSE(Load(ManyEntries(32768)));  // fails already at the count
  EXPECT_EQ(modDB::state().table.SigCount, 0);
}

// The loader does not create a missing folder; it throws and the table stays empty.
TEST_F(LoadTest, MissingFolderFailsAndCreatesNothing) {
  const auto path = dir.path() / "Signature" / "main.db";
  EXPECT_THROW(modDB::LoadSignatures(path), platform::Failure);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Signature"));
  EXPECT_EQ(modDB::state().table.SigCount, 0);
}

// A missing file in an existing folder is left behind as a zero-byte file, and the table stays
// empty.
TEST_F(LoadTest, MissingFileInExistingFolderIsCreatedEmpty) {
  std::filesystem::create_directory(dir.path() / "Signature");
  const auto path = dir.path() / "Signature" / "main.db";
  EXPECT_THROW(modDB::LoadSignatures(path), platform::Failure);  // then as an empty file
  ASSERT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_EQ(modDB::state().table.SigCount, 0);
}

// Names are converted to UTF-8 while loading: Caf followed by 0xE9 0x80 becomes Caf, the two bytes
// C3 A9 and the three bytes E2 82 AC.
TEST_F(LoadTest, NamesGoThroughTheAnsiCodePage) {
  // 0xE9 is e acute and 0x80 the euro sign in Windows-1252.
  EXPECT_TRUE(Load("h\r\nAA:Caf\xE9\x80\r\n"));
  EXPECT_EQ(Table(), (Entries{{"AA", "Caf\xC3\xA9\xE2\x82\xAC"}}));
  // With carriage returns alone the dropped first character may be non-ASCII.
  // Whole characters of one, two and three bytes (the euro sign) are dropped,
  // never a part of one.
  const struct {
    std::string first;
    std::string fingerprint;
  } cases[] = {{"Z", "AB"}, {"\xE9", "AB"}, {"\x80", "AB"}, {"\xE9", ""}, {"\x80", ""}, {"\x80", "\xE9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.first + c.fingerprint));
    modDB::Reset();
    EXPECT_TRUE(Load("h\r" + c.first + c.fingerprint + ":N\r"));
    EXPECT_EQ(Table(), (Entries{{platform::AnsiToUtf8(c.fingerprint), "N"}}));
  }
}

// The index maps each fingerprint to the 1-based number of its first entry, so the duplicate AA at
// entry 3 does not replace entry 1.
TEST_F(LoadTest, IndexGivesTheFirstEntryOfEachFingerprint) {
  ASSERT_TRUE(Load("h\r\nAA:X\r\nBB:Y\r\nAA:Z\r\n"));
  const auto& index = modDB::state().table.index;
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("AA"), 1);
  EXPECT_EQ(index.at("BB"), 2);
}

// The entries a failed load read before its failure never reach the table,
// nor its index: the table in use stays whole.
TEST_F(LoadTest, FailedLoadAfterPartialEntriesLeavesNoIndex) {
  // The third line has no colon, so this load fails after reading AA, and SigHash holds only its
  // unused element 0.
  EXPECT_FALSE(Load("h\r\nAA:X\r\nBB\r\n"));
  EXPECT_TRUE(modDB::state().table.index.empty());
  EXPECT_EQ(modDB::state().table.SigHash.size(), 1u);
  // A good load followed by the same failing load must leave the CC table whole and add no AA to
  // its index.
  ASSERT_TRUE(Load("h\r\nCC:Y\r\n"));
  EXPECT_FALSE(Load("h\r\nAA:X\r\nBB\r\n"));
  EXPECT_EQ(Table(), (Entries{{"CC", "Y"}}));
  EXPECT_EQ(modDB::state().table.index.count("AA"), 0u);
}

}  // namespace
