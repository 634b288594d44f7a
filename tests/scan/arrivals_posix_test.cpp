// Files that arrive after a shown folder's scan, checked on the scan's own
// road with the real inotify watch: in the order they came, a new subfolder
// walked as the walk takes one, and a held file rewritten adds no row.
#include <gtest/gtest.h>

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
  void TearDown() override {
    platform::SetFolderWatch(nullptr);
    ScanTest::TearDown();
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

}  // namespace
