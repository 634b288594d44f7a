// The backend's watch of the signature file: a new file renamed into its
// place or written there comes whole, nothing else in its folder does.
#include "platform/signature_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "support/modules.h"
#include "support/patience.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

void Put(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class SignatureWatchTest : public testsupport::ModulesTest {
 protected:
  void SetUp() override {
    ModulesTest::SetUp();
    platform::SetWarningSink([this](const std::string& line) { warnings.push_back(line); });
    folder = dir.path() / "Signature";
    fs::create_directory(folder);
    file = folder / "main.db";
    Put(file, "first");
    watch = platform::NativeSignatureWatch(file);
    ASSERT_NE(watch, nullptr) << (warnings.empty() ? "" : warnings[0]);
  }
  void TearDown() override {
    watch.reset();
    ModulesTest::TearDown();
  }

  // The next file the watch read; waits only as long as a hang would.
  platform::SignatureFileRead Next() {
    platform::SignatureFileRead read;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (!watch->Take(read)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no file came";
        return read;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return read;
  }
  // Renamed into place: what comes next must be this.
  void RenameIn(const std::string& bytes, const std::string& temp = ".main.db.new") {
    Put(folder / temp, bytes);
    fs::rename(folder / temp, file);
  }

  testsupport::TempDir dir;
  fs::path folder, file;
  std::unique_ptr<platform::SignatureWatch> watch;
  std::vector<std::string> warnings;
};

TEST_F(SignatureWatchTest, ANewFileComesWholeWhetherRenamedInOrWritten) {
  struct Case {
    const char* what;
    bool rename;
    std::string bytes;
  } cases[] = {
      {"renamed into place", true, "renamed\r\nAA:B\r\n"},
      {"written in place and closed", false, "written\r\nCC:D\r\n"},
      {"an empty file renamed in", true, ""},
      {"a file larger than one read", true, std::string(200000, 'x') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rename)
      RenameIn(c.bytes);
    else
      Put(file, c.bytes);
    const platform::SignatureFileRead read = Next();
    EXPECT_TRUE(read.read) << read.failure;
    EXPECT_EQ(read.bytes, c.bytes);
    EXPECT_TRUE(warnings.empty());
  }
  // Each file comes once.
  platform::SignatureFileRead again;
  EXPECT_FALSE(watch->Take(again));
}

TEST_F(SignatureWatchTest, OtherNamesInTheFolderBringNothing) {
  Put(folder / "other.db", "other");
  Put(folder / ".main.db.XXXXXX", "a tool's file being written");
  Put(folder / "main.db.dpkg-dist", "beside it");
  fs::rename(folder / "other.db", folder / "main.db.old");
  // What comes first is the file renamed in after all of these.
  RenameIn("mine");
  EXPECT_EQ(Next().bytes, "mine");
}

TEST_F(SignatureWatchTest, OnlyTheNewestUntakenFileCounts) {
  RenameIn("older");
  // Both are in place before the core looks: the newer one comes, once.
  RenameIn("newer");
  platform::SignatureFileRead read;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
  std::string last;
  while (last != "newer" && std::chrono::steady_clock::now() < deadline) {
    if (watch->Take(read)) last = read.bytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(last, "newer");
}

TEST_F(SignatureWatchTest, AFolderThatCannotBeWatchedSaysSoOnce) {
  warnings.clear();
  EXPECT_EQ(platform::NativeSignatureWatch(dir.path() / "missing" / "main.db"), nullptr);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("only at the next start"), std::string::npos) << warnings[0];
}

TEST_F(SignatureWatchTest, GoesAtOnce) {
  // Many watches made and let go of: none keeps its thread waiting on the caller.
  for (int i = 0; i < 50; ++i) ASSERT_NE(platform::NativeSignatureWatch(file), nullptr);
  RenameIn("still watched");
  EXPECT_EQ(Next().bytes, "still watched");
}

}  // namespace
