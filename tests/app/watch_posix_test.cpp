// The watch tick against a fake window list and a folder listing that records
// which top folders are scanned.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/Form1.h"
#include "contain/modLock.h"
#include "detect/modDB.h"
#include "platform/codepage.h"
#include "platform/failure.h"
#include "platform/filesystem.h"
#include "platform/memory_window.h"
#include "platform/runtime.h"
#include "scan/modSearch.h"
#include "support/as_nobody_posix.h"
#include "support/case_name.h"
#include "support/child_posix.h"
#include "support/fake_runtime.h"
#include "support/modules.h"
#include "support/opens_posix.h"
#include "support/tempdir.h"

namespace {

struct FakeWindow final : platform::ShellWindow {
  FakeWindow(std::string location, bool busy = false) : location(std::move(location)), busy(busy) {}
  bool Busy() override {
    if (failBusy) platform::Fail("Automation error");
    return busy;
  }
  std::string LocationURL() override {
    ++reads;
    if (failLocation) platform::Fail("Automation error");
    return location;
  }
  std::string location;
  bool busy = false;
  bool failBusy = false;
  bool failLocation = false;
  int reads = 0;
};

struct FakeWindows final : platform::ShellWindows {
  std::int32_t Count() override {
    if (failCount) platform::Fail("Automation error");
    return static_cast<std::int32_t>(windows.size());
  }
  std::vector<std::shared_ptr<platform::ShellWindow>> Items() override {
    return {windows.begin(), windows.end()};
  }
  std::vector<std::shared_ptr<FakeWindow>> windows;
  bool failCount = false;
};

// Every scan creates its own file-system object; the first folder it is
// asked for is the scanned top folder. Folders are empty.
struct Listing {
  std::vector<std::string> scans;
  std::set<std::string> failing;
};

class EmptyFolder final : public platform::Folder {
 public:
  explicit EmptyFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path Path() const override { return path_; }
  std::vector<std::filesystem::path> Files() override { return {}; }
  std::vector<std::filesystem::path> SubFolders() override { return {}; }

 private:
  std::filesystem::path path_;
};

class RecordingFso final : public platform::FileSystemObject {
 public:
  explicit RecordingFso(Listing& listing) : listing_(listing) {}
  std::unique_ptr<platform::Folder> GetFolder(const std::filesystem::path& path) override {
    if (first_) listing_.scans.push_back(path.string());
    first_ = false;
    if (listing_.failing.count(path.string()) != 0) platform::Fail("Path not found");
    return std::make_unique<EmptyFolder>(path);
  }

 private:
  Listing& listing_;
  bool first_ = true;
};

// A table whose one entry, "Zero", matches any file whose sums are zero
// (any file of under 203 bytes, all below 0x80).
std::filesystem::path ZeroTable(testsupport::TempDir& dir) {
  return dir.Write("main.db", "header\r\n0079914R102910492019018:Zero\r\n");
}

// The monitor's core over the real listing and file layer: the table, the
// memory window, a fake runtime and one file-manager window showing
// `shownFolder`. Puts the globals back when it goes.
class RealMonitor {
 public:
  RealMonitor(const std::filesystem::path& table, const std::filesystem::path& shownFolder) {
    testsupport::ResetModules();
    modDB::LoadSignatures(table);
    platform::SetRuntime(&runtime);
    form = std::make_unique<app::Form1>(window, runtime);
    auto owned = std::make_unique<FakeWindows>();
    shown = std::make_shared<FakeWindow>(testsupport::FileUri(shownFolder));
    owned->windows.push_back(shown);
    form->ShellWins = std::move(owned);
  }
  ~RealMonitor() {
    modLock::UnlockAll();
    form.reset();
    testsupport::ResetModules();
  }
  RealMonitor(const RealMonitor&) = delete;
  RealMonitor& operator=(const RealMonitor&) = delete;

  platform::MemoryWindow window;
  testsupport::FakeRuntime runtime;
  std::unique_ptr<app::Form1> form;
  std::shared_ptr<FakeWindow> shown;
};

std::string Loc(const std::string& name) { return "file:///w/" + name; }
std::string Path(const std::string& name) { return "/w/" + name; }

class WatchTick : public testsupport::ModulesTest {
 protected:
  void SetUp() override {
    ModulesTest::SetUp();
    platform::SetRuntime(&runtime);
    platform::SetFileSystemObjectFactory([this] { return std::make_unique<RecordingFso>(listing); });
    listing = Listing{};
    runtime.onYield = nullptr;
    runtime.yields = 0;
    form = std::make_unique<app::Form1>(window, runtime);
    auto owned = std::make_unique<FakeWindows>();
    windows = owned.get();
    form->ShellWins = std::move(owned);
  }
  // Shows these locations (a leading '*' marks a busy window) and ticks once;
  // gives the folders scanned in that tick.
  std::vector<std::string> Tick(const std::vector<std::string>& shown) {
    windows->windows.clear();
    for (const auto& s : shown) {
      const bool busy = !s.empty() && s[0] == '*';
      windows->windows.push_back(std::make_shared<FakeWindow>(busy ? s.substr(1) : s, busy));
    }
    listing.scans.clear();
    form->Timer_Timer();
    return listing.scans;
  }

  std::vector<std::string> Seen() const {
    return {form->SeenPaths.begin(), form->SeenPaths.begin() + form->SeenCount};
  }

  platform::MemoryWindow window;
  testsupport::FakeRuntime runtime;
  std::unique_ptr<app::Form1> form;
  Listing listing;
  FakeWindows* windows = nullptr;
};

using Strings = std::vector<std::string>;

// The folders shown at each tick, and those that tick scans.
struct TickStep {
  Strings shown;
  Strings scanned;
};
struct TicksCase {
  const char* what;
  std::vector<TickStep> steps;
};
void PrintTo(const TicksCase& c, std::ostream* os) { *os << c.what; }

std::vector<TicksCase> TicksCases() {
  const std::string P = Loc("P"), Q = Loc("Q");
  return {
      {"new folder once while shown", {{{P}, {Path("P")}}, {{P}, {}}, {{P}, {}}}},
      {"P then Q then P", {{{P}, {Path("P")}}, {{Q}, {Path("Q")}}, {{P}, {Path("P")}}}},
      {"two windows on one new folder", {{{P, P}, {Path("P"), Path("P")}}, {{P, P}, {}}}},
      {"two folders in order", {{{Q, P}, {Path("Q"), Path("P")}}, {{P, Q}, {}}}},
      {"no window changes nothing", {{{P}, {Path("P")}}, {{}, {}}, {{P}, {}}}},
      {"busy window not recorded",
       {{{"*" + P}, {}}, {{P}, {Path("P")}}, {{"*" + P}, {}}, {{P}, {Path("P")}}}},
      {"busy window beside the same folder", {{{P}, {Path("P")}}, {{"*" + P, P}, {}}, {{P}, {}}}},
      {"not file locations",
       {{{"http://example.org/", "", "FILE:///w/P", "file:/w/P", "trash:///", "file:/"}, {}}}},
      {"decoded name", {{{"file:///w/a%20b%23"}, {"/w/a b#"}}}},
      {"other windows keep a folder seen",
       {{{P, Q}, {Path("P"), Path("Q")}}, {{Q}, {}}, {{Q, P}, {Path("P")}}}},
  };
}

class WatchTicks : public WatchTick, public ::testing::WithParamInterface<TicksCase> {};

TEST_P(WatchTicks, ScansEachFolderWhenItFirstShows) {
  int n = 0;
  for (const auto& step : GetParam().steps) EXPECT_EQ(Tick(step.shown), step.scanned) << "tick " << ++n;
}
INSTANTIATE_TEST_SUITE_P(Cases, WatchTicks, ::testing::ValuesIn(TicksCases()), testsupport::WhatName());

TEST_F(WatchTick, CompletedTickRecordsEveryFolderSeenOrNot) {
  Tick({Loc("A"), Loc("B")});
  EXPECT_EQ(Tick({Loc("B"), "http://x", Loc("C"), Loc("B")}), Strings{Path("C")});
  EXPECT_EQ(Seen(), (Strings{Path("B"), Path("C"), Path("B")}));
  for (int i = form->SeenCount; i < app::Form1::kSlots; ++i)
    EXPECT_EQ(form->SeenPaths[static_cast<std::size_t>(i)], "");
}

TEST_F(WatchTick, WindowsPastThe101SlotsWaitForRoom) {
  Strings shown, paths;
  for (int i = 0; i < 105; ++i) {
    shown.push_back(Loc(std::to_string(i)));
    paths.push_back(Path(std::to_string(i)));
  }
  const Strings first(paths.begin(), paths.begin() + 101);
  const Strings rest(paths.begin() + 101, paths.end());
  // Busy and non-folder windows take no slot.
  shown.insert(shown.begin(), {"*" + Loc("busy"), "about:blank"});

  // The first 101 are scanned once and recorded; the other 4 are left out
  // of the tick, not a failure of it.
  EXPECT_EQ(Tick(shown), first);
  EXPECT_EQ(Seen(), first);
  EXPECT_EQ(windows->windows.back()->reads, 1) << "windows past the slots are still examined";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Tick(shown), Strings{}) << "tick " << i;

  // Closing four earlier windows makes room for the four waiting ones.
  Strings fewer = shown;
  fewer.erase(fewer.begin() + 2, fewer.begin() + 6);
  EXPECT_EQ(Tick(fewer), rest);
  EXPECT_EQ(form->SeenCount, 101);
  EXPECT_EQ(Tick(fewer), Strings{});
}

TEST_F(WatchTick, FailedScanEndsOnlyItsWindowAndIsTriedAgain) {
  Tick({Loc("old")});
  listing.failing = {Path("bad")};
  // The first window cannot be listed: the second is scanned in the same tick.
  EXPECT_EQ(Tick({Loc("bad"), Loc("P")}), (Strings{Path("bad"), Path("P")}));
  EXPECT_EQ(Seen(), Strings{Path("P")});
  EXPECT_EQ(Tick({Loc("P"), Loc("bad"), Loc("Q")}), (Strings{Path("bad"), Path("Q")}));
  EXPECT_EQ(Seen(), (Strings{Path("P"), Path("Q")}));
  for (int i = form->SeenCount; i < app::Form1::kSlots; ++i)
    EXPECT_EQ(form->SeenPaths[static_cast<std::size_t>(i)], "");

  // Once it can be listed it is scanned once and then counts as seen.
  listing.failing.clear();
  EXPECT_EQ(Tick({Loc("P"), Loc("bad"), Loc("Q")}), Strings{Path("bad")});
  EXPECT_EQ(Seen(), (Strings{Path("P"), Path("bad"), Path("Q")}));
  EXPECT_EQ(Tick({Loc("P"), Loc("bad"), Loc("Q")}), Strings{});
}

// A window whose call fails, by the call.
struct FailingCall {
  const char* what;
  void (*breakIt)(FakeWindow&);
};
void PrintTo(const FailingCall& c, std::ostream* os) { *os << c.what; }

class WatchTickFailingCall : public WatchTick, public ::testing::WithParamInterface<FailingCall> {};

TEST_P(WatchTickFailingCall, FailingWindowCallsEndTheTick) {
  Tick({Loc("old")});
  windows->windows = {std::make_shared<FakeWindow>(Loc("P")), std::make_shared<FakeWindow>(Loc("X")),
                      std::make_shared<FakeWindow>(Loc("Q"))};
  GetParam().breakIt(*windows->windows[1]);
  listing.scans.clear();
  form->Timer_Timer();
  EXPECT_EQ(listing.scans, Strings{Path("P")});
  EXPECT_EQ(Seen(), Strings{Path("old")});
}
INSTANTIATE_TEST_SUITE_P(Calls, WatchTickFailingCall,
                         ::testing::Values(FailingCall{"Busy", [](FakeWindow& w) { w.failBusy = true; }},
                                           FailingCall{"LocationURL",
                                                       [](FakeWindow& w) { w.failLocation = true; }}),
                         testsupport::WhatName());

TEST_F(WatchTick, AFailedCountEndsTheTick) {
  windows->failCount = true;
  listing.scans.clear();
  form->Timer_Timer();
  EXPECT_EQ(listing.scans, Strings{});
}

TEST_F(WatchTick, WithoutACollectionTheTickFailsQuietly) {
  form->ShellWins.reset();
  form->Timer_Timer();
  EXPECT_EQ(form->SeenCount, 0);
}

TEST_F(WatchTick, YieldsBeforeEachWindowAndNeverNests) {
  int inner = 0;
  runtime.onYield = [&] {
    ++inner;
    form->Timer_Timer();  // due during the running tick: skipped
  };
  EXPECT_EQ(Tick({Loc("P"), "http://x", "*" + Loc("B")}), Strings{Path("P")});
  EXPECT_EQ(runtime.yields, 3);
  EXPECT_EQ(inner, 3);

  // The flag is cleared after a failed tick too.
  runtime.onYield = nullptr;
  listing.failing = {Path("Q")};
  Tick({Loc("Q")});
  listing.failing.clear();
  EXPECT_EQ(Tick({Loc("Q")}), Strings{Path("Q")});
}

// One file that cannot be fingerprinted, placed first in the listing of the
// top folder or of a subfolder, over the real listing and file layer. Run as
// user 65534 so that an unreadable file is one.
TEST(WatchFailingFiles, OneFileIsSkippedAndTheFolderIsNotScannedAgain) {
  enum class Kind { kUnreadable, kHeld, kOverflow, kVanishing };
  const struct {
    const char* what;
    Kind kind;
  } kinds[] = {{"unreadable", Kind::kUnreadable},
               {"held", Kind::kHeld},
               {"1,000 bytes of 0xFF", Kind::kOverflow},
               {"vanishing", Kind::kVanishing}};
  for (const auto& k : kinds) {
    for (const bool inSub : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (inSub ? " in a subfolder" : " in the top folder"));
      testsupport::TempDir dir;
      std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
      const std::filesystem::path top = dir.path() / "T", sub = top / "sub";
      std::filesystem::create_directories(sub);
      std::filesystem::permissions(top, std::filesystem::perms(0777));
      std::filesystem::permissions(sub, std::filesystem::perms(0777));
      for (const char* f : {"T/f1", "T/f2", "T/f3", "T/sub/s1", "T/sub/s2", "T/sub/s3"}) {
        const auto p = dir.Write(f, "");
        std::filesystem::permissions(p, std::filesystem::perms(0666));
      }
      const auto db = ZeroTable(dir);
      const std::filesystem::path folder = inSub ? sub : top;
      std::vector<std::filesystem::path> listed;
      for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.is_regular_file()) listed.push_back(e.path());
      const std::filesystem::path bad = listed.front();
      std::size_t badTurn = 0;  // the yield just before the bad file
      if (inSub) {
        std::size_t topFiles = 0;
        for (const auto& e : std::filesystem::directory_iterator(top)) topFiles += e.is_regular_file();
        badTurn = topFiles;
      }
      if (k.kind == Kind::kUnreadable) std::filesystem::permissions(bad, std::filesystem::perms::none);
      if (k.kind == Kind::kOverflow) dir.Write(bad.lexically_relative(dir.path()), std::string(1000, '\xFF'));

      const testsupport::ChildRun run = testsupport::RunAsNobody([&] {
        RealMonitor monitor(db, top);
        // Held before the yields are counted.
        if (k.kind == Kind::kHeld && !modLock::LockFile(bad)) return std::string("cannot hold");
        std::size_t turn = 0;
        monitor.runtime.onYield = [&] {
          if (k.kind == Kind::kVanishing && turn++ == badTurn) std::filesystem::remove(bad);
        };
        app::Form1& form = *monitor.form;

        testsupport::Opens opens;
        opens.Watch(top);
        opens.Watch(sub);
        std::string out;
        form.Timer_Timer();
        out += std::to_string(opens.Total() > 0) + "\n";
        for (const auto& row : monitor.window.list.rows)
          out += std::filesystem::path(row.sub1).filename().string() + " ";
        out += "\n";
        for (int i = 0; i < 3; ++i) {
          const int before = opens.Total();
          form.Timer_Timer();
          out += std::to_string(opens.Total() - before) + " ";
        }
        return out;
      });
      if (!run.ran) GTEST_SKIP() << run.skip;
      ASSERT_FALSE(run.died) << run.output;
      std::string expectedRows;
      std::vector<std::string> rows;
      for (const char* f : {"f1", "f2", "f3", "s1", "s2", "s3"})
        if (f != bad.filename()) rows.push_back(f);
      std::istringstream lines(run.output);
      std::string opened, detected, later;
      std::getline(lines, opened);
      std::getline(lines, detected);
      std::getline(lines, later);
      std::istringstream names(detected);
      std::vector<std::string> got{std::istream_iterator<std::string>(names), {}};
      std::sort(got.begin(), got.end());
      EXPECT_EQ(opened, "1") << run.output;
      EXPECT_EQ(got, rows) << run.output;
      EXPECT_EQ(later, "0 0 0 ") << "the folder is scanned again";
    }
  }
}

// A detection while the parent was shown holds the file; the window then
// shows the subfolder: its new scan skips the held file, the folder counts
// as seen, so one "Ignore" is enough and nothing comes back.
TEST(WatchIgnore, OneClickAfterADetectionReachedFromTheParent) {
  testsupport::TempDir dir;
  const auto file = dir.Write("P/sub/v", "x");  // one byte: its sums are zero
  dir.Write("P/sub/w.txt", "text");
  RealMonitor monitor(ZeroTable(dir), dir.path() / "P");
  app::Form1& form = *monitor.form;
  const platform::MemoryWindow& window = monitor.window;

  form.Timer_Timer();
  ASSERT_EQ(window.list.rows.size(), 1u);
  EXPECT_TRUE(window.Visible());
  monitor.shown->location = testsupport::FileUri(dir.path() / "P" / "sub");
  form.Timer_Timer();
  EXPECT_EQ(window.list.rows.size(), 1u) << "the held file is not detected twice";

  form.kvbutton1_Click();
  EXPECT_FALSE(window.Visible());
  for (int i = 0; i < 5; ++i) form.Timer_Timer();
  EXPECT_FALSE(window.Visible()) << "the alert came back after one Ignore";
  EXPECT_TRUE(window.list.rows.empty());
  EXPECT_FALSE(testsupport::ReadRefused(file));
}

// The shown folder is a link to another disk (~/Downloads -> /data/Downloads):
// its files are detected, held and removed by "Clean Check"; a folder or a
// name swapped after the detection still deletes nothing.
TEST(WatchLinkedFolder, DetectedHeldAndCleaned) {
  enum class Attack { kNone, kFolderSwap, kNameSwap };
  const struct {
    const char* what;
    Attack attack;
  } cases[] = {{"clean check", Attack::kNone},
               {"folder swapped for one with a hard link of the file", Attack::kFolderSwap},
               {"name swapped for another file", Attack::kNameSwap}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const auto top = dir.Write("data/Downloads/v", "x");
    const auto sub = dir.Write("data/Downloads/sub/w", "y");
    const std::filesystem::path shown = dir.path() / "home/Downloads";
    std::filesystem::create_directories(shown.parent_path());
    std::filesystem::create_directory_symlink(dir.path() / "data/Downloads", shown);
    RealMonitor monitor(ZeroTable(dir), shown);
    app::Form1& form = *monitor.form;
    const platform::MemoryWindow& window = monitor.window;

    form.Timer_Timer();
    ASSERT_EQ(window.list.rows.size(), 2u);
    EXPECT_EQ(modLock::state().LockedCount, 2) << "both files held";
    const std::filesystem::path data = dir.path() / "data/Downloads";
    if (c.attack == Attack::kFolderSwap) {
      // New folders in the old places, holding hard links of the very files.
      std::filesystem::rename(data, dir.path() / "moved");
      std::filesystem::create_directories(data / "sub");
      std::filesystem::create_hard_link(dir.path() / "moved/v", data / "v");
      std::filesystem::create_hard_link(dir.path() / "moved/sub/w", data / "sub/w");
    }
    if (c.attack == Attack::kNameSwap) {
      std::filesystem::rename(top, dir.path() / "moved-v");
      std::filesystem::rename(sub, dir.path() / "moved-w");
      dir.Write("data/Downloads/v", "x");
      dir.Write("data/Downloads/sub/w", "y");
    }
    form.Check1_Click();
    form.Command1_Click();
    EXPECT_FALSE(window.Visible());
    const bool deleted = c.attack == Attack::kNone;
    EXPECT_EQ(std::filesystem::exists(data / "v"), !deleted);
    EXPECT_EQ(std::filesystem::exists(data / "sub/w"), !deleted);
  }
}

TEST(WatchCounters, IncrementAndDecrementFailOnOverflow) {
  EXPECT_EQ(app::Form1::Increment(100), 101);
  EXPECT_EQ(app::Form1::Decrement(0), -1);
  EXPECT_THROW(app::Form1::Increment(INT32_MAX), platform::Failure);
  EXPECT_THROW(app::Form1::Decrement(INT32_MIN), platform::Failure);
}

}  // namespace
