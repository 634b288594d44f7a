// Files that arrive after a shown folder's scan, checked on the scan's own
// road with the real inotify watch: in the order they came, a new subfolder
// walked as the walk takes one, and a held file rewritten adds no row.
#include <gtest/gtest.h>

#include <functional>

#include "detect/modFile.h"
#include "platform/fileinfo.h"
#include "platform/posix/folder_watch.h"
#include "scan/modSearch.h"
#include "scan_fixture.h"

namespace {

class ArrivalsTest : public scantest::ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    platform::SetFolderWatch(&watch);
  }
  void Shown(const std::filesystem::path& top) {
    const std::string shown = top.string();
    modSearch::WatchOnly(std::span<const std::string>(&shown, 1));
  }
  platform::posix::InotifyWatch watch;
};

TEST_F(ArrivalsTest, ArrivalsAreCheckedInOrderAsTheScanChecksAFile) {
  File("a");
  File("walked/old");
  ASSERT_FALSE(Scan());
  Shown(root);
  ASSERT_EQ(Checked(), (scantest::Names{"a", "walked/old"}));

  File("b");
  File("c");
  Folder("n/m");
  File("n/m/x");
  File("n/y");
  File("walked/new");
  File("a");  // rewritten while held: refused by the share rule
  modSearch::CheckArrivals(form);
  EXPECT_EQ(Checked(), (scantest::Names{"a", "walked/old", "b", "c", "n/m/x", "n/y", "walked/new"}));
  EXPECT_EQ(Taken(), (scantest::Names{"a", "walked/old", "b", "c", "n/m/x", "n/y", "walked/new", "a"}));

  // The new folder is watched now; nothing else is checked again.
  File("n/m/later");
  modSearch::CheckArrivals(form);
  EXPECT_EQ(Checked().back(), "n/m/later");
  EXPECT_EQ(Checked().size(), 8u);
}

TEST_F(ArrivalsTest, NothingIsCheckedOnceTheFolderIsNoLongerShown) {
  ASSERT_FALSE(Scan());
  Shown(root);
  File("arrived");
  modSearch::WatchOnly({});
  modSearch::CheckArrivals(form);
  EXPECT_TRUE(Taken().empty());
  EXPECT_EQ(watch.Watches(), 0u);
}

// A detected file renamed or moved keeps its row, which shows where it is
// now, and "Clean Check" deletes it there; a file whose hold never came and
// that is found again under its new name keeps its one row.
TEST_F(ArrivalsTest, ARowFollowsItsFile) {
  namespace fs = std::filesystem;
  const struct {
    const char* what;
    std::function<void(const fs::path&)> move;  // given the tree
    const char* now;                            // where the file is, relative to the tree
    bool released;                              // the hold let go before the move
  } cases[] = {
      {"renamed in its folder", [](const fs::path& t) { fs::rename(t / "d.part", t / "d"); }, "d", false},
      {"moved into a subfolder", [](const fs::path& t) { fs::rename(t / "d.part", t / "sub/d"); }, "sub/d",
       false},
      {"its folder renamed",
       [](const fs::path& t) {
         fs::rename(t / "d.part", t / "sub/d.part");
         fs::rename(t / "sub", t / "sub2");
       },
       "sub2/d.part", false},
      {"renamed twice",
       [](const fs::path& t) {
         fs::rename(t / "d.part", t / "d1");
         fs::rename(t / "d1", t / "d2");
       },
       "d2", false},
      {"renamed while not held", [](const fs::path& t) { fs::rename(t / "d.part", t / "d"); }, "d", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    modLock::UnlockAll();
    form.list.Clear();
    fs::remove_all(root);
    Folder("sub");
    File("sub/kept");  // a row beside it that no move touches
    ASSERT_FALSE(Scan());
    Shown(root);
    File("d.part");
    modSearch::CheckArrivals(form);
    ASSERT_EQ(Checked(), (scantest::Names{"sub/kept", "d.part"}));
    const platform::DetectedFile kept = form.list.File(1);
    if (c.released) modLock::UnlockAll();
    c.move(root);
    modSearch::CheckArrivals(form);
    const std::string keptNow =
        c.released || std::string(c.now).rfind("sub2/", 0) != 0 ? "sub/kept" : "sub2/kept";
    ASSERT_EQ(Checked(), (scantest::Names{keptNow, c.now}));
    EXPECT_EQ(form.list.File(1).folder, kept.folder) << "a folder above it moved: the folder is the same";
    const platform::DetectedFile file = form.list.File(2);
    EXPECT_EQ(file.path, root / OnDisk(c.now));
    EXPECT_EQ(file.folder, platform::IdentifyFile((root / OnDisk(c.now)).parent_path()));
    modFile::DeleteVirusFile(file);
    EXPECT_FALSE(fs::exists(root / OnDisk(c.now))) << "not deleted where it is now";
  }
}

}  // namespace
