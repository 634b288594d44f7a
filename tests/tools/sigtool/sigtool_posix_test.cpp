/*
 * Runs the velmorix-sigtool binary through the shell and compares its exit status, standard output
 * and standard error with what the monitor's own code decides in this process. Fingerprints are
 * checked against modMei::Fingerprint, and database checks against whether modDB::LoadSignatures
 * throws. Inputs and databases are written into one temporary directory. The tool's captured
 * streams go to files in a second one and are read back after each run. Tests that load a database
 * in-process reset the modDB or module state they change.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "contain/modLock.h"
#include "detect/modDB.h"
#include "detect/modMei.h"
#include "platform/failure.h"
#include "platform/memory_window.h"
#include "support/modules.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Every fingerprint in these tests is hex digits followed by this fixed text; expected outputs and
// generated databases are built on it.
const std::string kSuffix = "79914R102910492019018";

// status is the tool's exit code, or -1 when the shell did not exit normally, for instance when
// killed by a signal.
struct Outcome {
  int status;
  std::string out, err;
};

// Reads in binary mode so "\r\n" and lone "\r" bytes reach the comparisons unchanged; a file that
// cannot be opened gives an empty string.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Single-quotes for the POSIX shell, where nothing inside single quotes is special; each embedded
// quote becomes '\'' (close, escaped quote, reopen), so a'b becomes 'a'\''b'. Names holding "\r",
// "\n" or UTF-8 bytes thus reach the tool as one argument each.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class SigtoolTest : public testsupport::ModulesTest {
 protected:
  // Builds one command line for std::system, which runs it through the shell, so every argument
  // must be quoted.
  Outcome Sigtool(const std::vector<std::string>& args) {
    std::string command = Quote(VELMORIX_BINARY_DIR "/tools/velmorix-sigtool");
    for (const auto& a : args)
      (command += ' ') += Quote(a);  // " " + ...: a GCC 12 -Wrestrict false positive at -O3
    // Both capture files are reused by each call; the shell's ">" truncates them, so each Outcome
    // holds only that run's output.
    const fs::path out = io.path() / "out", err = io.path() / "err";
    command += " >" + Quote(out.string()) + " 2>" + Quote(err.string());
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not an exit code, so it is decoded with the wait macros.
    return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
  }

  // Returns the written file's path as a string, ready to pass as a tool argument.
  std::string File(const std::string& name, const std::string& bytes) {
    return dir.Write(name, bytes).string();
  }

  // dir holds inputs and databases; io holds only the captured streams.
  testsupport::TempDir dir, io;
};

// Byte k is k mod 256; 5000 bytes run 0..255 nineteen times (4864 bytes), then 0..135.
std::string Ramp(std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<char>(k % 256);
  return out;
}

// A header line "h", then count entries whose fingerprint is i's digits, a "0" and the suffix.
// Dropping that "0" gives back i, so no two entries share a fingerprint; for example i = 12 gives
// "120".
std::string ManyEntries(int count) {
  std::string text = "h\r\n";
  for (int i = 1; i <= count; ++i) text += std::to_string(i) + "0" + kSuffix + ":N\r\n";
  return text;
}

// Status 2 is expected for a missing command, an unknown one, and a known one without its
// arguments.
TEST_F(SigtoolTest, HelpExplainsEveryCommand) {
  const Outcome r = Sigtool({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* word :
       {"fingerprint FILE...", "check [DBFILE]", "add DBFILE NAME FILE...", "Signature/main.db"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  const Outcome none = Sigtool({});
  EXPECT_EQ(none.status, 2);
  // Its own name is not taken for a command.
  EXPECT_EQ(none.err.rfind("velmorix-sigtool: no command\n", 0), 0u) << none.err;
  EXPECT_EQ(Sigtool({"frobnicate"}).status, 2);
  EXPECT_EQ(Sigtool({"fingerprint"}).status, 2);
}

TEST_F(SigtoolTest, FingerprintAgreesWithTheMonitor) {
  std::string ten;
  // ten holds the bytes 1 through 10.
  for (int i = 1; i <= 10; ++i) ten += static_cast<char>(i);
  const std::vector<std::pair<std::string, std::string>> good = {
      {File("empty", ""), "00" + kSuffix},
      {File("ten", ten), "BD00" + kSuffix},
      {File("ones600", std::string(600, '\x01')), "CAC7" + kSuffix},
      {File("ramp", Ramp(5000)), "3F224E4729D83037" + kSuffix},
  };
  std::vector<std::string> args = {"fingerprint"};
  std::string expected;
  // Each expected line is fingerprint, tab, path, in argument order, and the in-process
  // fingerprint must match the tool's.
  for (const auto& [path, fp] : good) {
    args.push_back(path);
    expected += fp + "\t" + path + "\n";
    EXPECT_EQ(modMei::Fingerprint(path, modMei::kWindow), fp);
  }
  const Outcome r = Sigtool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
}

// Only the readable file gets a line on stdout. The other three each get one stderr line with path
// and reason, in argument order, and any failure makes the status 1.
TEST_F(SigtoolTest, FingerprintNamesEachFailureAndGoesOn) {
  const std::string ok = File("ok", std::string(1000, '\x01'));
  const std::string sumA = File("dc", std::string(203, '\xDC'));
  const std::string sumB = File("ff", std::string(401, '\0') + std::string(202, '\xFF'));
  const std::string missing = (dir.path() / "missing").string();
  const Outcome r = Sigtool({"fingerprint", sumA, ok, sumB, missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "CACA" + kSuffix + "\t" + ok + "\n");
  std::istringstream lines(r.err);
  const std::pair<std::string, std::string> expected[] = {
      {sumA, "window A"}, {sumB, "window B"}, {missing, "not found"}};
  for (const auto& [path, reason] : expected) {
    std::string line;
    // ASSERT stops this test if a line is missing, rather than matching against an empty string.
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_NE(line.find(path + ": "), std::string::npos) << line;
    EXPECT_NE(line.find(reason), std::string::npos) << line;
  }
}

TEST_F(SigtoolTest, CheckAgreesWithTheMonitorsLoad) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string says;  // on standard error for a failure, else on standard output
  } cases[] = {
      {"worked example",
       "signatures\r\nBD0079914R102910492019018:Example.A|first "
       "sample\r\n0079914R102910492019018:Example.B\r\n",
       ": 2 entries\n"},
      {"exactly one carriage return", "header\r\n", ": 0 entries\n"},
      {"last entry without its line end", "h\r\nAA" + kSuffix + ":One\r\nBB:Two", ": 1 entries, 1 warning"},
      {"empty file", "", "empty"},
      {"one line", "AA:x", "no line end"},
      {"line feeds alone", "h\nAA:x\n", "no line end"},
      {"trailing blank line", "h\r\n00" + kSuffix + ":x\r\n\r\n", "empty line at line 3"},
      {"entry without colon", "h\r\n00" + kSuffix + ":x\r\nno colon here\r\n", "no \":\" on line 3"},
      {"two carriage returns in a row", "h\r\r\n", "empty line at line 2"},
      {"32767 entries", ManyEntries(32767), "too many entries"},
      {"32768 entries", ManyEntries(32768), "too many entries"},
      {"32766 entries", ManyEntries(32766), ": 32766 entries\n"},
  };
  // The expected status comes from the in-process load: 0 if it loads, 1 if it throws
  // platform::Failure. The tool's check thus has to agree with the monitor case by case, for
  // example 32766 entries loading and 32767 refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string db = File("case.db", c.bytes);
    const Outcome r = Sigtool({"check", db});
    // Clears the previous case's table, so SigCount below counts only this file.
    modDB::Reset();
    bool loads = true;
    try {
      modDB::LoadSignatures(db);
    } catch (const platform::Failure&) {
      loads = false;
    }
    EXPECT_EQ(r.status, loads ? 0 : 1);
    EXPECT_NE((loads ? r.out : r.err).find(c.says), std::string::npos) << r.out << r.err;
    if (loads) {
      EXPECT_NE(r.out.find(": " + std::to_string(modDB::state().table.SigCount) + " entries"),
                std::string::npos);
    }
  }
}

// Every line here still loads (6 entries), but five of them draw warnings, which go to stderr
// while the count goes to stdout.
TEST_F(SigtoolTest, CheckWarnsOfEntriesThatCanNeverWork) {
  const std::string db = File("w.db",
                              "h\r\n"
                              "BD00" +
                                  kSuffix +
                                  ":\r\n"  // line 2: empty name
                                  "bd00" +
                                  kSuffix +
                                  ":Lower\r\n"         // line 3
                                  "BD00:NoSuffix\r\n"  // line 4
                                  "BD00" +
                                  kSuffix +
                                  ":Second\r\n"  // line 5: duplicate of line 2
                                  "00" +
                                  kSuffix +
                                  ":Lone\r"  // line 6: no line feed
                                  "XCAC7" +
                                  kSuffix + ":Ok\r\n");  // line 7: loses its X
  const Outcome r = Sigtool({"check", db});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(": 6 entries, 5 warnings"), std::string::npos) << r.out;
  const char* expected[] = {"line 2: empty name",
                            "line 3: fingerprint \"bd00",
                            "lower-case",
                            "line 4: fingerprint \"BD00\" does not end",
                            "line 5: fingerprint already listed on line 2",
                            "line 6: ends with a carriage return without a line feed"};
  for (const char* text : expected) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
}

// check must not create the database it was asked about.
TEST_F(SigtoolTest, CheckOfAMissingFileCreatesNothing) {
  const fs::path db = dir.path() / "main.db";
  const Outcome r = Sigtool({"check", db.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no such file"), std::string::npos);
  EXPECT_FALSE(fs::exists(db));
}

// The name arrives as UTF-8 and is stored in Windows-1252, so é becomes the single byte E9. Each
// file gets one entry, in argument order, and the second add appends after the first.
TEST_F(SigtoolTest, AddThenTheMonitorReportsTheFiles) {
  const fs::path db = dir.path() / "Signature" / "main.db";
  fs::create_directories(db.parent_path());
  const std::string a = File("a.bin", Ramp(5000)), b = File("b.bin", std::string(600, '\x01'));
  const std::string c = File("c.bin", "xyz");
  Outcome r = Sigtool({"add", db.string(), "Trojan.Caf\xC3\xA9|seen 2013", a, b});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Sigtool({"add", db.string(), "Worm.B", c});
  ASSERT_EQ(r.status, 0) << r.err;
  // Starting at the first "\r" skips the header text, whatever the tool wrote there.
  EXPECT_EQ(Slurp(db).substr(Slurp(db).find('\r')), "\r\n3F224E4729D83037" + kSuffix +
                                                        ":Trojan.Caf\xE9|seen 2013\r\n"
                                                        "CAC7" +
                                                        kSuffix + ":Trojan.Caf\xE9|seen 2013\r\n" +
                                                        modMei::Fingerprint(c, modMei::kWindow) +
                                                        ":Worm.B\r\n");
  EXPECT_EQ(Sigtool({"check", db.string()}).status, 0);
  // Only main.db may remain in its folder; any other file left by the replacement fails here.
  for (const auto& entry : fs::directory_iterator(db.parent_path()))
    EXPECT_EQ(entry.path(), db) << "left behind";

  // Loads the tool-written database in-process. CheckFile must match each file's fingerprint and
  // add one row per match to the window's list, in order a, b, c.
  platform::MemoryWindow window;
  modDB::LoadSignatures(db);
  EXPECT_EQ(modDB::state().table.SigCount, 3);
  for (const auto& file : {a, b, c}) {
    const modMei::Fingerprinted read = modMei::ComputeFingerprint(file, modMei::kWindow, window.Text1());
    EXPECT_TRUE(modDB::CheckFile(window, file, &read)) << file;
  }
  ASSERT_EQ(window.list.rows.size(), 3u);
  // The row shows the name before "|", back in UTF-8.
  EXPECT_EQ(window.list.rows[0].text, "Trojan.Caf\xC3\xA9");
  EXPECT_EQ(window.list.rows[2].text, "Worm.B");
  EXPECT_EQ(window.list.rows[1].sub1, b);
  // Loading changed module state that later tests must not inherit.
  testsupport::ResetModules();
}

TEST_F(SigtoolTest, AddGivesAnEmptyFileItsHeader) {
  const std::string db = File("main.db", "");  // as the monitor creates it
  const std::string f = File("f", "");
  ASSERT_EQ(Sigtool({"add", db, "Zero", f}).status, 0);
  // An empty database gets a header line before the first entry.
  EXPECT_EQ(Slurp(db), "Velmorix signatures\r\n00" + kSuffix + ":Zero\r\n");
}

// Every refusal exits 1 and leaves the database byte for byte as it was.
TEST_F(SigtoolTest, AddRefusesAndLeavesTheFileAlone) {
  const std::string f = File("f", "abc");
  const std::string good = "h\r\nAA:x\r\n";
  struct Case {
    const char* what;
    std::string db;
    std::vector<std::string> args;  // NAME FILE...
    std::string says;
  } cases[] = {
      {"empty name", good, {"", f}, "empty"},
      {"name with a colon", good, {"a:b", f}, "\":\""},
      {"name with a carriage return", good, {"a\rb", f}, "line end"},
      {"name with a line feed", good, {"a\nb", f}, "line end"},
      {"name outside Windows-1252", good, {"\xD0\x96uk", f}, "Windows-1252"},
      {"broken file", "h\r\nAA:x\r\n\r\n", {"N", f}, "empty line at line 3"},
      {"no line end at the end", "h\r\nAA:x\r\nBB:y", {"N", f}, "does not end with a line end"},
      {"a file that cannot be fingerprinted", good, {"N", f, (dir.path() / "missing").string()}, "missing"},
      {"past the limit", ManyEntries(32765), {"N", f, f}, "32767 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string db = File("refuse.db", c.db);
    std::vector<std::string> args = {"add", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = Sigtool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(db), c.db);
  }
  // 32765 entries plus two files would make 32767 and is refused above; plus one file makes 32766,
  // which is accepted.
  const std::string full = File("full.db", ManyEntries(32765));
  ASSERT_EQ(Sigtool({"add", full, "Last", f}).status, 0);
  EXPECT_NE(Sigtool({"check", full}).out.find(": 32766 entries"), std::string::npos);
}

TEST_F(SigtoolTest, AddWarnsOfAFingerprintAlreadyListed) {
  const std::string f = File("f", "abc");
  const std::string db = File("d.db", "h\r\n");
  ASSERT_EQ(Sigtool({"add", db, "First", f}).status, 0);
  const Outcome r = Sigtool({"add", db, "Second", f});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("already listed on line 2"), std::string::npos) << r.err;
}

}  // namespace
