// A new signature file put in place while the real monitor shows a folder:
// the file it newly lists, already in that folder, is held without a
// restart; a file that fails the load keeps the table in use and says so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_posix.h"
#include "support/holdd_posix.h"
#include "support/monitor_posix.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testsupport::Child;
using testsupport::FileUri;
using testsupport::kDetected;
using testsupport::kPatience;
using testsupport::Slurp;
using testsupport::Write;

const std::string kOld = "signatures\r\nBD0079914R102910492019018:Test.Old\r\n";
// Listed by no table until the test adds it.
const std::string kListedLater = "a newly listed sample, made for this test\n";
const std::string kThird = "a third sample, listed only by a broken file\n";

class SignatureReload : public testsupport::MonitorTest {
 protected:
  void SetUp() override {
    if (const std::string why = testsupport::HoldsMissing(); !why.empty())
      GTEST_SKIP() << "nothing can be held: " << why;
    ASSERT_NO_FATAL_FAILURE(Prepare(kOld));
    ASSERT_NO_FATAL_FAILURE(StartBusAndHolds());
    monitor_ = std::make_unique<Child>(std::vector<std::string>{monitorBinary_.string(), "/S"}, Env(),
                                       tmp_.path() / "monitor.err");
    ASSERT_NO_FATAL_FAILURE(StartFileManager());
  }
  void TearDown() override { PrintLogs({"monitor.err", "filemanager.err", "holdd.err"}); }

  // The signature file beside the monitor replaced as a package or a tool
  // does: a new file beside it renamed over it.
  void RenameIn(const std::string& bytes) {
    const fs::path folder = tmp_.path() / "app/Signature";
    Write(folder / ".main.db.new", bytes);
    fs::rename(folder / ".main.db.new", folder / "main.db");
  }
  bool AwaitLine(const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (LinesWith(part).empty() && monitor_->Running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return !LinesWith(part).empty();
  }
};

TEST_F(SignatureReload, ANewFileAppliesAtOnceAndABadOneKeepsTheTableInUse) {
  const fs::path shown = Folder("shown", /*detected=*/true);
  const fs::path later = shown / "listed-later";
  Write(later, kListedLater);
  Show("1", shown);
  ASSERT_TRUE(testsupport::AwaitReadRefused(shown / "virus")) << "the old table's file is not held";
  Barrier();
  EXPECT_FALSE(testsupport::ReadRefused(later)) << "held before any table listed it";
  const int scans = Scans(shown);

  // Added by the tool, which writes a new file beside the old one and
  // renames it over it; the monitor is not restarted.
  const fs::path sigtool = VELMORIX_BINARY_DIR "/tools/velmorix-sigtool";
  Child add({sigtool.string(), "add", (tmp_.path() / "app/Signature/main.db").string(), "Test.ListedLater",
             later.string()},
            {"PATH=/usr/bin:/bin"}, tmp_.path() / "sigtool.err");
  ASSERT_EQ(add.Stop(0), 0) << Slurp(tmp_.path() / "sigtool.err");
  EXPECT_TRUE(testsupport::AwaitReadRefused(later))
      << "the newly listed file in the shown folder is not held";
  EXPECT_TRUE(testsupport::ReadRefused(shown / "virus")) << "the file held before was let go";
  EXPECT_EQ(Scans(shown), 2 * scans) << "the shown folder was not checked exactly once more";
  EXPECT_TRUE(monitor_->Running());

  // A broken file (a blank line before its last line end) that would list
  // a third file: the table in use stays, and one line says why.
  const fs::path third = tmp_.path() / "w/third";
  Write(Folder("third") / "third", kThird);
  std::string fingerprint;
  {
    Child print({sigtool.string(), "fingerprint", (third / "third").string()}, {"PATH=/usr/bin:/bin"});
    fingerprint = print.ReadLine();
    print.Stop(0);
  }
  fingerprint = fingerprint.substr(0, fingerprint.find('\t'));
  ASSERT_FALSE(fingerprint.empty());
  RenameIn(Slurp(tmp_.path() / "app/Signature/main.db") + fingerprint + ":Test.Third\r\n\r\n");
  ASSERT_TRUE(AwaitLine("signatures not loaded")) << Slurp(tmp_.path() / "monitor.err");
  const auto lines = LinesWith("signatures not loaded");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("empty line at line 5"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("the 2 entries loaded before stay in use"), std::string::npos) << lines[0];
  // A folder shown after it: its file, listed only by the broken file, is not
  // held; what the table in use lists still is, as it arrives.
  Show("2", third);
  Write(shown / "arrived", kDetected);
  EXPECT_TRUE(testsupport::AwaitReadRefused(shown / "arrived")) << "the table in use was lost";
  Barrier();
  EXPECT_FALSE(testsupport::ReadRefused(third / "third"));
  EXPECT_TRUE(testsupport::ReadRefused(later));
  EXPECT_EQ(Scans(shown), 2 * scans) << "a file that failed walked the shown folders again";
  EXPECT_TRUE(monitor_->Running());
}

}  // namespace
