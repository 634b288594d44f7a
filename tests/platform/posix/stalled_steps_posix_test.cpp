// The window's own file system steps on a FUSE file system of the test's
// that stops answering: a shown folder's open, a listing, "Clean Check" and
// the hold's open of a file read before the stall. Each fails by itself
// within the read's patience with one line naming the folder, while the
// window's loop is served, and nothing is reported deleted or held.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/file_open.h"
#include "platform/fileinfo.h"
#include "platform/filesystem.h"
#include "platform/posix/folder_steps.h"
#include "platform/posix/handle_table.h"
#include "platform/read_ahead.h"
#include "platform/runtime.h"
#include "platform/safe_delete.h"
#include "support/case_name.h"
#include "support/child_posix.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

enum class Step { kOpen, kList, kDelete, kHold };

// Counts the waits that served the loop, and whether the file layer's table
// could be had from within one (the loop may open or close files).
class LoopRuntime final : public platform::Runtime {
 public:
  void DoEvents() override {}
  bool WaitForWork(std::chrono::steady_clock::time_point) override {
    ++waits;
    auto& table = platform::win32api::table();
    if (table.mutex.try_lock())
      table.mutex.unlock();
    else
      ++blocked;
    return false;
  }
  std::string CommandLine() override { return "/S"; }
  fs::path ProgramFolder() override { return {}; }
  void MsgBox(const std::string&, const std::string&) override {}
  [[noreturn]] void End(int) override { std::abort(); }
  int waits = 0;
  int blocked = 0;
};

struct Case {
  const char* what;
  const char* mode;  // VELMORIX_STALLFS_MODE
  bool gated;        // every request waits from before the step, interrupts ignored
  Step step;
  const char* said;  // the daemon's line once the step reached the stall
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class StalledSteps : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    before_ = platform::CurrentReadAheadLimits();
    platform::ReadAheadLimits limits = before_;
    limits.patience = 500ms;
    platform::SetReadAheadLimits(limits);
    platform::SetWarningSink([this](const std::string& line) {
      const std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    platform::SetRuntime(nullptr);
    platform::SetWarningSink(nullptr);
    platform::SetReadAheadLimits(before_);
  }
  std::vector<std::string> Lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

  platform::ReadAheadLimits before_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Aborts the mount's connection (every request waiting on it fails), then
// removes the mount, whatever the test's end.
struct Unmounted {
  fs::path at;
  std::string abort;
  ~Unmounted() {
    if (!abort.empty()) std::ofstream(abort) << "1\n";
    std::system(("umount -l '" + at.string() + "' 2>/dev/null").c_str());
  }
};

TEST_P(StalledSteps, AStepThatDoesNotAnswerFailsByItselfAndNamesTheFolder) {
  const Case& c = GetParam();
  const fs::path stallfs = VELMORIX_BINARY_DIR "/tests/velmorix-test-stallfs";
  if (!fs::exists(stallfs)) GTEST_SKIP() << "the test file system was not built (libfuse3-dev is missing)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened here";
  testsupport::TempDir tmp;
  const fs::path mount = tmp.path() / "mnt";
  fs::create_directories(mount);
  std::vector<std::string> argv{stallfs.string(), mount.string(), "-f"};
  if (c.gated) argv.push_back("-s");
  testsupport::Child fuse(argv, {"PATH=/usr/bin:/bin", std::string("VELMORIX_STALLFS_MODE=") + c.mode},
                          tmp.path() / "stallfs.err");
  Unmounted unmounted{mount, {}};
  if (fuse.ReadLine() != "ready") GTEST_SKIP() << "the FUSE file system did not mount";
  struct stat st {};
  ASSERT_EQ(::stat(mount.c_str(), &st), 0);
  unmounted.abort = "/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev)) + "/abort";

  platform::DetectedFile detected;
  std::unique_ptr<platform::Folder> folder;
  // The detected file's folder, listed before the stall as the walk lists it.
  if (c.step == Step::kHold) folder = platform::CreateNativeFileSystemObject()->GetFolder(mount);
  if (c.step == Step::kDelete || c.step == Step::kHold) {
    detected = {mount / "f", platform::IdentifyFile(mount / "f")};
    detected.folder = platform::IdentifyFile(mount);
    ASSERT_TRUE(detected.identity.known);
    if (c.step == Step::kHold) {
      // While it answers, the hold's open has the file itself and its length.
      const auto h =
          platform::OpenFileAt({folder.get(), &detected.identity}, detected.path.c_str(),
                               platform::win32api::GENERIC_READ, platform::win32api::FILE_SHARE_READ);
      ASSERT_NE(h, platform::win32api::INVALID_HANDLE_VALUE);
      platform::DetectedFile opened;
      EXPECT_EQ(platform::DescribeHandle(h, opened), static_cast<std::int64_t>(fs::file_size(detected.path)));
      EXPECT_EQ(opened.identity, detected.identity);
      EXPECT_EQ(opened.folder, detected.folder);
      platform::win32api::CloseHandle(h);
    }
    // Its read arms the stall: no lookup is answered from then on.
    std::ifstream(mount / "f").get();
    ASSERT_EQ(fuse.ReadLine(), "armed");
  }
  if (c.gated) {
    ASSERT_EQ(::kill(fuse.pid(), SIGUSR1), 0);
    ASSERT_EQ(fuse.ReadLine(), "armed");
  }
  if (c.step == Step::kList) {
    folder = platform::CreateNativeFileSystemObject()->GetFolder(mount);
    EXPECT_EQ(folder->ListFiles().size(), 1u) << "the first listing is answered";
    ASSERT_EQ(fuse.ReadLine(), "armed");
  }
  const auto began = std::chrono::steady_clock::now();
  const auto attempt = [&] {
    bool failed = false;
    switch (c.step) {
      case Step::kOpen:
        try {
          platform::CreateNativeFileSystemObject()->GetFolder(mount);
        } catch (const platform::Failure&) {
          failed = true;
        }
        break;
      case Step::kList:
        try {
          folder->SubFolderList();
        } catch (const platform::Failure&) {
          failed = true;
        }
        break;
      case Step::kDelete:
        failed = !platform::DeleteDetectedFile(detected);
        break;
      case Step::kHold: {
        const fs::path file = mount / "f";
        const auto h =
            platform::OpenFileAt({folder.get(), nullptr}, file.c_str(), platform::win32api::GENERIC_READ,
                                 platform::win32api::FILE_SHARE_READ);
        failed = h == platform::win32api::INVALID_HANDLE_VALUE;
        if (!failed) platform::win32api::CloseHandle(h);
        break;
      }
    }
    return failed;
  };
  LoopRuntime runtime;
  platform::SetRuntime(&runtime);
  const std::size_t stuckBefore = platform::posix::StepsLeftBehind();
  const bool failed = attempt();
  const auto took = std::chrono::steady_clock::now() - began;
  std::printf("the step failed after %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
  EXPECT_TRUE(failed) << "reported done on a file system that did not answer";
  EXPECT_EQ(fuse.ReadLine(), c.said) << "the step never reached the stall";
  EXPECT_LT(took, 60s) << "the step waited on the file system";
  EXPECT_GT(runtime.waits, 0) << "the loop was not served while the step waited";
  EXPECT_EQ(runtime.blocked, 0) << "the file layer's table was locked while the loop was served";
  EXPECT_EQ(Lines(), std::vector<std::string>{mount.string() + " does not answer"});
  EXPECT_EQ(platform::posix::StepsLeftBehind(), stuckBefore + 1);
  // Tried again (a shown folder is, each tick): skipped at once, no thread
  // more stuck and no second line, until the file system answers.
  EXPECT_TRUE(attempt());
  EXPECT_EQ(platform::posix::StepsLeftBehind(), stuckBefore + 1);
  EXPECT_EQ(Lines().size(), 1u) << Lines().back();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StalledSteps,
    ::testing::Values(
        Case{"a shown folder's open", "gated", true, Step::kOpen, "stalled opendir"},
        Case{"a listing after the first", "listings", false, Step::kList, "stalled readdir"},
        Case{"Clean Check after the file's read", "lookups", false, Step::kDelete, "stalled getattr"},
        Case{"Clean Check's look at the file after its read", "files", false, Step::kDelete,
             "stalled getattr"},
        Case{"the hold's open after the file's read", "files", false, Step::kHold, "stalled getattr"}),
    testsupport::WhatName());

}  // namespace
