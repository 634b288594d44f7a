// The watch of shown folders' trees in process: what the kernel reports is
// taken in order, once per name, bounded, and handed out only through the
// folder it arrived in, reopened without links and only while still the same.
#include "platform/posix/folder_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/failure.h"
#include "platform/filesystem.h"
#include "platform/posix/filesystem.h"
#include "support/arrivals.h"
#include "support/as_nobody_posix.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::Arrival;

using testsupport::TakeArrivals;

class FolderWatchTest : public ::testing::Test {
 protected:
  // The folder entered by a walk of the shown folder `shown`.
  std::unique_ptr<platform::Folder> Enter(platform::posix::InotifyWatch& watch, const fs::path& folder,
                                          const fs::path& shown) {
    watch.Begin(shown);
    auto f = fso->GetFolder(folder);
    watch.End();
    return f;
  }
  void Keep(platform::posix::InotifyWatch& watch, const std::vector<std::string>& shown) {
    watch.Keep(std::span<const std::string>(shown));
  }
  void Put(const std::string& name, const std::string& bytes = "x") { dir.Write(name, bytes); }

  testsupport::TempDir dir;
  std::unique_ptr<platform::FileSystemObject> fso = platform::CreateNativeFileSystemObject();
};

TEST_F(FolderWatchTest, ArrivalsComeInOrderOnceEachAndOnlyAsRegularFiles) {
  platform::posix::InotifyWatch watch;
  platform::SetFolderWatch(&watch);
  const fs::path p = dir.path();
  Enter(watch, p, p);
  Keep(watch, {p});
  Put("a");
  Put("b.part");
  fs::rename(p / "b.part", p / "b");
  Put("a", "again");  // rewritten: still once, in its first place
  fs::create_symlink(p / "a", p / "link");
  ASSERT_EQ(::mkfifo((p / "fifo").c_str(), 0600), 0);
  fs::create_directory(p / "n");
  Put("c");
  EXPECT_EQ(
      TakeArrivals(watch),
      (std::vector<std::string>{"files: a", "moved: " + (p / "b.part").string() + " -> " + (p / "b").string(),
                                "files: b", "folder: " + (p / "n").string(), "files: c"}));
  EXPECT_TRUE(TakeArrivals(watch).empty()) << "taken twice";
}

// A rename or move within the watched trees comes as one move, in its place
// among the arrivals; one from or to a folder not watched is no move.
TEST_F(FolderWatchTest, MovesWithinTheTreesComeAsPairs) {
  const fs::path p = dir.path() / "p", outside = dir.path() / "outside";
  fs::create_directories(p / "sub");
  fs::create_directories(p / "dir");
  fs::create_directories(outside);
  const auto moved = [](const fs::path& from, const fs::path& to) {
    return "moved: " + from.string() + " -> " + to.string();
  };
  const struct {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> arrivals;
  } cases[] = {
      {"renamed in its folder", [&] { fs::rename(p / "f", p / "g"); }, {moved(p / "f", p / "g"), "files: g"}},
      {"into a subfolder",
       [&] { fs::rename(p / "f", p / "sub/f"); },
       {moved(p / "f", p / "sub/f"), "files: f"}},
      {"a folder renamed",
       [&] { fs::rename(p / "dir", p / "dir2"); },
       {moved(p / "dir", p / "dir2"), "folder: " + (p / "dir2").string()}},
      {"moved out", [&] { fs::rename(p / "f", outside / "f"); }, {}},
      {"moved in", [&] { fs::rename(outside / "f", p / "in"); }, {"files: in"}},
      {"out, then another in: no pair across them",
       [&] {
         fs::rename(p / "f", outside / "f");
         fs::rename(outside / "other", p / "f2");
       },
       {"files: f2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::posix::InotifyWatch watch;
    platform::SetFolderWatch(&watch);
    fs::remove_all(p);
    fs::remove_all(outside);
    fs::create_directories(p / "sub");
    fs::create_directories(p / "dir");
    fs::create_directories(outside);
    Put("p/f");
    Put("outside/f");
    Put("outside/other");
    Enter(watch, p, p);
    Enter(watch, p / "sub", p);
    Enter(watch, p / "dir", p);
    Keep(watch, {p});
    c.make();
    EXPECT_EQ(TakeArrivals(watch), c.arrivals);
  }
}

// Moves out of the trees never pair; those waiting for a pair are bounded.
TEST_F(FolderWatchTest, MovesOutWaitBounded) {
  platform::posix::InotifyWatch watch;
  platform::SetFolderWatch(&watch);
  const fs::path p = dir.path() / "p", outside = dir.path() / "outside";
  fs::create_directories(p);
  fs::create_directories(outside);
  constexpr int kMoves = 1500;
  for (int i = 0; i < kMoves; ++i) Put("p/f" + std::to_string(i));
  Enter(watch, p, p);
  Keep(watch, {p});
  for (int i = 0; i < kMoves; ++i)
    fs::rename(p / ("f" + std::to_string(i)), outside / ("f" + std::to_string(i)));
  EXPECT_TRUE(TakeArrivals(watch).empty());
  EXPECT_GT(watch.Unpaired(), 0u);
  EXPECT_LE(watch.Unpaired(), 1024u);
}

TEST_F(FolderWatchTest, AFullQueueWalksTheShownFolderAgain) {
  platform::posix::InotifyWatch watch(2);
  platform::SetFolderWatch(&watch);
  const fs::path p = dir.path();
  Enter(watch, p, p);
  Keep(watch, {p});
  for (const char* name : {"a", "b", "c"}) Put(name);
  EXPECT_EQ(TakeArrivals(watch), (std::vector<std::string>{"files: a b", "walk: " + p.string()}));
}

TEST_F(FolderWatchTest, WatchesGoWithTheShownFolderAndWithAFolderMovedOut) {
  platform::posix::InotifyWatch watch;
  platform::SetFolderWatch(&watch);
  const fs::path p = dir.path() / "p", q = dir.path() / "q";
  fs::create_directories(p / "sub/deep");
  fs::create_directories(q);
  Enter(watch, p, p);
  Enter(watch, p / "sub", p);
  Enter(watch, p / "sub/deep", p);
  Enter(watch, q, q);
  Keep(watch, {p.string(), q.string()});
  EXPECT_EQ(watch.Watches(), 4u);

  // Moved out: its watch and those below it go, and nothing in it is handed out.
  Put("p/sub/deep/early");
  fs::rename(p / "sub", dir.path() / "moved");
  Put("moved/deep/late");
  EXPECT_TRUE(TakeArrivals(watch).empty());
  EXPECT_EQ(watch.Watches(), 2u);

  Keep(watch, {q.string()});
  EXPECT_EQ(watch.Watches(), 1u);
  Put("p/gone");
  Put("q/kept");
  EXPECT_EQ(TakeArrivals(watch), (std::vector<std::string>{"files: kept"}));
}

TEST_F(FolderWatchTest, PseudoFileSystemsAreNeverWatched) {
  platform::posix::InotifyWatch watch;
  platform::SetFolderWatch(&watch);
  Enter(watch, "/proc", "/proc");
  EXPECT_EQ(watch.Watches(), 0u);
}

TEST_F(FolderWatchTest, AFolderIsReopenedOnlyWithoutLinksAndWhileTheSame) {
  const fs::path top = dir.path() / "top";
  fs::create_directories(top / "real");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", top / "link");
  fs::create_symlink("real", top / "inner-link");
  const auto identity = [](const fs::path& folder) {
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    return platform::FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                                  static_cast<std::uint64_t>(st.st_ino), true};
  };
  const auto topKey = std::make_shared<const std::string>(top.string());
  const struct {
    const char* what;
    std::string path;
    platform::FileIdentity identity;
    bool opened;
  } cases[] = {
      {"the folder itself", (top / "real").string(), identity(top / "real"), true},
      {"the top folder", top.string(), identity(top), true},
      {"another folder now", (top / "real").string(), identity(dir.path() / "elsewhere"), false},
      {"a link below the top", (top / "link").string(), identity(dir.path() / "elsewhere"), false},
      {"a link below the top to a folder below it", (top / "inner-link").string(), identity(top / "real"),
       false},
      {"not below the top", (dir.path() / "elsewhere").string(), identity(dir.path() / "elsewhere"), false},
      {"not below the top, with the top's identity", (dir.path() / "elsewhere").string(), identity(top),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::posix::ReopenFolder(topKey, c.path, c.identity, {}) != nullptr, c.opened);
  }
}

// A folder that arrived is walked from the folder it arrived in, through that
// folder's handle: a link in its place is refused, not followed.
TEST_F(FolderWatchTest, AFolderInAHeldFolderOpensThroughItsHandle) {
  fs::create_directories(dir.path() / "p/real");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "p/link");
  const auto held = fso->GetFolder(dir.path() / "p");
  EXPECT_NE(held->SubFolder(dir.path() / "p/real"), nullptr);
  EXPECT_THROW(held->SubFolder(dir.path() / "p/link"), platform::Failure);
}

// What is taken next within `cap`, however long the changes wait to come due.
std::vector<std::string> TakeWithin(platform::posix::InotifyWatch& watch, std::chrono::seconds cap) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  for (;;) {
    auto taken = TakeArrivals(watch);
    if (!taken.empty() || std::chrono::steady_clock::now() > deadline) return taken;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The names of the files taken as "files: ..." arrivals until `count` are
// had or the cap passes, in the order taken. Two changes come due at their
// own times, so a loaded machine may take them in two turns.
std::vector<std::string> TakeFilesWithin(platform::posix::InotifyWatch& watch, std::size_t count,
                                         std::chrono::seconds cap) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  std::vector<std::string> names;
  while (names.size() < count && std::chrono::steady_clock::now() <= deadline) {
    for (const std::string& taken : TakeArrivals(watch)) {
      std::istringstream words(taken);
      std::string word;
      words >> word;
      if (word != "files:") {
        names.push_back(taken);  // anything else is shown as it came
        continue;
      }
      while (words >> word) names.push_back(word);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Changes that end in no close are taken once they come due, as files of
// their folder; a change to a file whose arrival waits is that arrival.
TEST_F(FolderWatchTest, ChangesWithoutACloseAreTakenOnceDue) {
  platform::posix::InotifyWatch watch;
  platform::SetFolderWatch(&watch);
  const fs::path p = dir.path();
  Put("a", "some bytes");
  Enter(watch, p, p);
  Keep(watch, {p});
  const int kept = ::open((p / "k").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(kept, 0);
  EXPECT_EQ(TakeArrivals(watch), (std::vector<std::string>{"files: k"}));
  Put("w");  // waits as an arrival: its change is that arrival
  ASSERT_EQ(::truncate((p / "a").c_str(), 2), 0);
  ASSERT_EQ(::write(kept, "x", 1), 1);
  ASSERT_EQ(::write(kept, "y", 1), 1);
  EXPECT_EQ(TakeArrivals(watch), (std::vector<std::string>{"files: w"})) << "a change taken before it is due";
  EXPECT_EQ(TakeFilesWithin(watch, 2, std::chrono::seconds(20)), (std::vector<std::string>{"a", "k"}));
  // Changed, then closed: its close's arrival, once.
  ASSERT_EQ(::write(kept, "z", 1), 1);
  ::close(kept);
  EXPECT_EQ(TakeArrivals(watch), (std::vector<std::string>{"files: k"}));
  std::this_thread::sleep_for(platform::posix::ContentWatch::kQuiet + std::chrono::milliseconds(300));
  EXPECT_TRUE(TakeArrivals(watch).empty()) << "taken again after its close";
  // Changed, closed by another writer, and changed again by the first, which
  // keeps it open.
  const int again = ::open((p / "k").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  ASSERT_EQ(::write(again, "1", 1), 1);
  const int other = ::open((p / "k").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(::write(other, "2", 1), 1);
  ::close(other);
  EXPECT_EQ(TakeArrivals(watch), (std::vector<std::string>{"files: k"}));
  ASSERT_EQ(::write(again, "3", 1), 1);  // after the close's arrival was taken
  EXPECT_EQ(TakeWithin(watch, std::chrono::seconds(20)), (std::vector<std::string>{"files: k"}))
      << "a change after a close is lost";
  ::close(again);
}

// Changed files beyond the bound walk the shown folder again.
TEST_F(FolderWatchTest, ChangesBeyondTheBoundWalkTheShownFolderAgain) {
  const fs::path p = dir.path();
  for (const char* name : {"a", "b", "c"}) Put(name, "some bytes");
  platform::posix::InotifyWatch watch(2);
  platform::SetFolderWatch(&watch);
  Enter(watch, p, p);
  Keep(watch, {p});
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(::truncate((p / name).c_str(), 1), 0);
  EXPECT_EQ(TakeArrivals(watch), (std::vector<std::string>{"walk: " + p.string()}));
}

// Each take starts its counts afresh: a second overflow of the queue is
// bounded and walks again as the first did, and a take without one walks
// nothing.
TEST_F(FolderWatchTest, EachTakeCountsItsOwnArrivals) {
  platform::posix::InotifyWatch watch(2);
  platform::SetFolderWatch(&watch);
  const fs::path p = dir.path();
  Enter(watch, p, p);
  Keep(watch, {p});
  const struct {
    std::vector<const char*> written;
    std::vector<std::string> taken;
  } rounds[] = {
      {{"a", "b", "c"}, {"files: a b", "walk: " + p.string()}},
      {{"c", "d", "e"}, {"files: c d", "walk: " + p.string()}},
      {{"g", "g"}, {"files: g"}},
      {{"f"}, {"files: f"}},
      {{}, {}},
  };
  for (const auto& r : rounds) {
    std::string shown;
    for (const char* n : r.written) shown += std::string(n) + " ";
    SCOPED_TRACE(shown);
    for (const char* name : r.written) Put(name);
    EXPECT_EQ(TakeArrivals(watch), r.taken);
  }
}

// A folder no longer shown takes its waiting arrivals with it, a walk
// again among them; the folders still shown keep theirs.
TEST_F(FolderWatchTest, WhatWaitsGoesWithAFolderNoLongerShown) {
  platform::posix::InotifyWatch watch(2);
  platform::SetFolderWatch(&watch);
  const fs::path p = dir.path() / "p", q = dir.path() / "q";
  fs::create_directories(p);
  fs::create_directories(q);
  Enter(watch, p, p);
  Enter(watch, q, q);
  Keep(watch, {p.string(), q.string()});
  for (const char* name : {"p/a", "p/b", "p/c"}) Put(name);
  watch.Drain();  // as the event loop does between ticks
  Keep(watch, {q.string()});
  EXPECT_TRUE(TakeArrivals(watch).empty());
  Put("q/x");
  EXPECT_EQ(TakeArrivals(watch), (std::vector<std::string>{"files: x"}));
}

// At the limit of watches (set low in a user namespace of the test's own)
// the shown folder is said once, with the advice to raise the limit to
// twice the kernel's; once no longer shown and shown again it is said again.
TEST_F(FolderWatchTest, TheWatchLimitIsSaidOncePerShowingWithItsAdvice) {
  // DEL and a backslash in its name reach standard error escaped.
  const fs::path p = dir.path() / "p\x7F\\q", err = dir.path() / "err";
  for (const char* sub : {"s1", "s2", "s3"}) fs::create_directories(p / sub);
  const testsupport::ChildRun run = testsupport::RunInChild([&]() -> std::string {
    if (::unshare(CLONE_NEWUSER) != 0)
      return std::string("skip: no user namespaces: ") + std::strerror(errno);
    {
      std::ofstream map("/proc/self/uid_map");
      map << "0 0 1\n";
    }
    {
      std::ofstream limit("/proc/sys/user/max_inotify_watches");
      if (!(limit << "2\n") || !limit.flush()) return "skip: the limit of watches cannot be set here";
    }
    const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::dup2(out, 2) < 0) return "no standard error";
    platform::posix::InotifyWatch watch;
    platform::SetFolderWatch(&watch);
    const auto walk = [&] {
      for (const char* f : {"", "s1", "s2", "s3"}) Enter(watch, f[0] ? p / f : p, p);
    };
    std::string got;
    walk();
    Keep(watch, {p});
    got += std::to_string(watch.Watches()) + " ";
    walk();  // shown on: said already
    Keep(watch, {p});
    Keep(watch, {});
    got += std::to_string(watch.Watches()) + " ";
    walk();
    Keep(watch, {p});
    got += std::to_string(watch.Watches());
    std::ifstream kernel("/proc/sys/fs/inotify/max_user_watches");
    unsigned long long n = 0;
    kernel >> n;
    return got + "|" + std::to_string(n);
  });
  ASSERT_TRUE(run.ran && !run.died && !run.threw) << run.skip << run.output;
  if (run.output.rfind("skip: ", 0) == 0) GTEST_SKIP() << run.output.substr(6);
  const std::size_t bar = run.output.find('|');
  ASSERT_NE(bar, std::string::npos) << run.output;
  EXPECT_EQ(run.output.substr(0, bar), "2 0 2") << "the limit's two watches, none once not shown";
  const unsigned long long kernel = std::stoull(run.output.substr(bar + 1));
  const std::string line =
      "velmorix: only part of " + dir.path().string() + "/p\\u007F\\\\q" +
      " is watched for files that arrive: the limit of inotify watches is reached; to raise "
      "it, as root: sysctl fs.inotify.max_user_watches=" +
      std::to_string(kernel > 0 ? 2 * kernel : 1048576ULL) + "\n";
  std::ifstream in(err);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), line + line);
}

}  // namespace
