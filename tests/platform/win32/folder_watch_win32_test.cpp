// The watch of shown folders' trees on Windows: what ReadDirectoryChangesW
// reports is handed out in order, once per name, through the folder it
// arrived in; a folder that appears comes as one to walk; the watch goes with
// the shown folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/filesystem.h"
#include "platform/win32/filesystem.h"
#include "platform/win32/folder_watch.h"
#include "support/arrivals.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::Arrival;
using namespace std::chrono_literals;

void Put(const fs::path& file, const std::string& bytes = "x") {
  std::ofstream(file, std::ios::binary) << bytes;
}

class FolderWatchWin32 : public ::testing::Test {
 protected:
  // Installed, as the composition installs it: the walk tells only that one.
  void SetUp() override { platform::SetFolderWatch(&watch); }
  // What Next() hands out, as text, gathered until `want` lines came (the
  // system reports changes a moment after they happen) or a while passed.
  std::vector<std::string> Gather(std::size_t want) {
    return GatherUntil([&](const std::vector<std::string>& out) { return out.size() >= want; });
  }
  template <class Done>
  std::vector<std::string> GatherUntil(Done done) {
    std::vector<std::string> out;
    for (int round = 0; round < 200 && !done(out); ++round) {
      for (std::string& line : testsupport::TakeArrivals(watch, testsupport::ArrivalPaths::kName))
        out.push_back(std::move(line));
      if (!done(out)) std::this_thread::sleep_for(25ms);
    }
    return out;
  }
  void Show(const fs::path& folder) {
    watch.Begin(folder);
    held = fso->GetFolder(folder);
    watch.End();
    const std::wstring shown = folder.native();
    watch.Keep(std::span<const std::wstring>(&shown, 1));
    held.reset();
  }

  testsupport::TempDir dir;
  platform::win32native::DirectoryWatch watch;
  std::unique_ptr<platform::FileSystemObject> fso = platform::CreateNativeFileSystemObject();
  std::unique_ptr<platform::Folder> held;
};

TEST_F(FolderWatchWin32, FilesAndFoldersThatArriveAreHandedOut) {
  Show(dir.path());
  ASSERT_EQ(watch.Watches(), 1u);
  Put(dir.path() / "a");
  Put(dir.path() / "b.part");
  fs::rename(dir.path() / "b.part", dir.path() / "b");
  std::string all;
  GatherUntil([&](const std::vector<std::string>& out) {
    all.clear();
    // What the listings gave: a move names the old name by itself.
    for (const auto& line : out)
      if (line.rfind("moved: ", 0) != 0) all += line + ";";
    return all.find(" b;") != std::string::npos || all.find(" b ") != std::string::npos;
  });
  EXPECT_NE(all.find(" a"), std::string::npos) << all;
  EXPECT_NE(all.find(" b"), std::string::npos) << all;
  EXPECT_EQ(all.find("b.part"), std::string::npos) << "a name gone by now was listed: " << all;

  fs::create_directories(dir.path() / "new");
  const auto has = [](const std::string& line) {
    return [line](const std::vector<std::string>& out) {
      for (const auto& l : out)
        if (l == line) return true;
      return false;
    };
  };
  EXPECT_TRUE(has("folder: new")(GatherUntil(has("folder: new"))));

  // Below the shown folder, the tree's one watch covers it.
  Put(dir.path() / "new" / "deeper");
  const std::vector<std::string> below = GatherUntil(has("files: deeper"));
  EXPECT_TRUE(has("files: deeper")(below));
  EXPECT_FALSE(has("folder: new")(below)) << "a folder written to was walked again";
}

// A rename comes as one move, before the new name's arrival; the held
// file too, since the hold's share mode admits deletion, and so renaming.
TEST_F(FolderWatchWin32, ARenameComesAsAMove) {
  Put(dir.path() / "dl.com.part");
  Show(dir.path());
  const std::wstring held = (dir.path() / "dl.com.part").native();
  // The hold's share mode: writers and deleters, no readers.
  const ::HANDLE h = ::CreateFileW(held.c_str(), FILE_READ_DATA, FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::error_code ec;
  fs::rename(dir.path() / "dl.com.part", dir.path() / "dl.com", ec);
  ::CloseHandle(h);
  ASSERT_FALSE(ec) << "the held file could not be renamed: " << ec.message();
  const auto has = [](const std::string& line) {
    return [line](const std::vector<std::string>& out) {
      for (const auto& l : out)
        if (l == line) return true;
      return false;
    };
  };
  const std::vector<std::string> out = GatherUntil(has("files: dl.com"));
  const auto at = [&](const std::string& line) {
    return std::find(out.begin(), out.end(), line) - out.begin();
  };
  ASSERT_TRUE(has("moved: dl.com.part -> dl.com")(out)) << ::testing::PrintToString(out);
  EXPECT_LT(at("moved: dl.com.part -> dl.com"), at("files: dl.com")) << ::testing::PrintToString(out);
}

TEST_F(FolderWatchWin32, TheWatchGoesWithTheShownFolder) {
  Show(dir.path());
  ASSERT_EQ(watch.Watches(), 1u);
  watch.Keep({});
  EXPECT_EQ(watch.Watches(), 0u);
  Put(dir.path() / "late");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Gather(0).empty());
}

TEST_F(FolderWatchWin32, AFolderIsReopenedOnlyBelowItsTop) {
  fs::create_directories(dir.path() / "top" / "real");
  const std::wstring top = (dir.path() / "top").native();
  EXPECT_NE(platform::win32native::ReopenFolder(top, top + L"\\real", {}), nullptr);
  EXPECT_NE(platform::win32native::ReopenFolder(top, top, {}), nullptr);
  EXPECT_EQ(platform::win32native::ReopenFolder(top, top + L"\\missing", {}), nullptr);
  EXPECT_EQ(platform::win32native::ReopenFolder(top, dir.path().native(), {}), nullptr);
  EXPECT_EQ(platform::win32native::ReopenFolder(top, top + L"\\..\\top", {}), nullptr);
}

}  // namespace
