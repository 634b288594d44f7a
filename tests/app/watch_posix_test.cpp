// The watch tick against a fake window list and a folder listing that records
// which top folders are scanned.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/Form1.h"
#include "platform/failure.h"
#include "platform/filesystem.h"
#include "platform/memory_window.h"
#include "platform/runtime.h"
#include "scan/modSearch.h"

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

class FakeRuntime final : public platform::Runtime {
 public:
  void DoEvents() override {
    ++yields;
    if (onYield) onYield();
  }
  std::string CommandLine() override { return "/S"; }
  std::filesystem::path ProgramFolder() override { return "/nonexistent"; }
  void MsgBox(const std::string&, const std::string&) override {}
  [[noreturn]] void End(int) override { std::abort(); }
  int yields = 0;
  std::function<void()> onYield;
};

std::string Loc(const std::string& name) { return "file:///w/" + name; }
std::string Path(const std::string& name) { return "/w/" + name; }

class WatchTick : public ::testing::Test {
 protected:
  void SetUp() override {
    modSearch::Reset();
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
  void TearDown() override {
    platform::SetFileSystemObjectFactory({});
    platform::SetRuntime(nullptr);
    modSearch::Reset();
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
  FakeRuntime runtime;
  std::unique_ptr<app::Form1> form;
  Listing listing;
  FakeWindows* windows = nullptr;
};

using Strings = std::vector<std::string>;

TEST_F(WatchTick, ScansEachFolderWhenItFirstShows) {
  struct Step {
    Strings shown;
    Strings scanned;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string P = Loc("P"), Q = Loc("Q");
  const Case cases[] = {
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
  for (const auto& c : cases) {
    SetUp();
    int n = 0;
    for (const auto& step : c.steps) EXPECT_EQ(Tick(step.shown), step.scanned) << c.name << ", tick " << ++n;
    TearDown();
  }
}

TEST_F(WatchTick, CompletedTickRecordsEveryFolderSeenOrNot) {
  Tick({Loc("A"), Loc("B")});
  EXPECT_EQ(Tick({Loc("B"), "http://x", Loc("C"), Loc("B")}), Strings{Path("C")});
  EXPECT_EQ(Seen(), (Strings{Path("B"), Path("C"), Path("B")}));
  for (int i = form->SeenCount; i < app::Form1::kSlots; ++i)
    EXPECT_EQ(form->SeenPaths[static_cast<std::size_t>(i)], "");
}

TEST_F(WatchTick, HoldsAtMost101FolderWindows) {
  Strings shown, paths;
  for (int i = 0; i < 101; ++i) {
    shown.push_back(Loc(std::to_string(i)));
    paths.push_back(Path(std::to_string(i)));
  }
  // Busy and non-folder windows take no slot.
  shown.insert(shown.begin(), {"*" + Loc("busy"), "about:blank"});
  EXPECT_EQ(Tick(shown), paths);
  EXPECT_EQ(form->SeenCount, 101);
  EXPECT_EQ(Tick(shown), Strings{});

  // A 102nd fails the tick before it is scanned; the old list stays.
  Strings more = shown;
  more.push_back(Loc("extra"));
  more.push_back(Loc("after"));
  EXPECT_EQ(Tick(more), Strings{});
  EXPECT_EQ(Seen(), paths);
  EXPECT_EQ(windows->windows.back()->reads, 0) << "windows after the failing one are not examined";
  EXPECT_EQ(form->CurrentCount, 101);
}

TEST_F(WatchTick, FailureEndsTheTickAndKeepsTheOldList) {
  Tick({Loc("old")});
  listing.failing = {Path("bad")};
  EXPECT_EQ(Tick({Loc("P"), Loc("bad"), Loc("Q")}), (Strings{Path("P"), Path("bad")}));
  EXPECT_EQ(Seen(), Strings{Path("old")});
  EXPECT_EQ(form->CurrentCount, 2);
  EXPECT_EQ(windows->windows[2]->reads, 0);

  // Every folder the failed tick found new is new again.
  listing.failing.clear();
  EXPECT_EQ(Tick({Loc("P"), Loc("bad"), Loc("Q")}), (Strings{Path("P"), Path("bad"), Path("Q")}));
  EXPECT_EQ(Seen(), (Strings{Path("P"), Path("bad"), Path("Q")}));
}

TEST_F(WatchTick, FailingWindowCallsEndTheTick) {
  struct Case {
    const char* name;
    std::function<void(FakeWindow&)> breakIt;
  };
  const Case cases[] = {
      {"Busy", [](FakeWindow& w) { w.failBusy = true; }},
      {"LocationURL", [](FakeWindow& w) { w.failLocation = true; }},
  };
  for (const auto& c : cases) {
    SetUp();
    Tick({Loc("old")});
    windows->windows = {std::make_shared<FakeWindow>(Loc("P")), std::make_shared<FakeWindow>(Loc("X")),
                        std::make_shared<FakeWindow>(Loc("Q"))};
    c.breakIt(*windows->windows[1]);
    listing.scans.clear();
    form->Timer_Timer();
    EXPECT_EQ(listing.scans, Strings{Path("P")}) << c.name;
    EXPECT_EQ(Seen(), Strings{Path("old")}) << c.name;
    TearDown();
  }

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

TEST(WatchCounters, IncrementAndDecrementFailOnOverflow) {
  EXPECT_EQ(app::Form1::Increment(100), 101);
  EXPECT_EQ(app::Form1::Decrement(0), -1);
  EXPECT_THROW(app::Form1::Increment(INT32_MAX), platform::Failure);
  EXPECT_THROW(app::Form1::Decrement(INT32_MIN), platform::Failure);
}

}  // namespace
