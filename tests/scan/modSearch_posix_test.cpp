// The walk over the real folder listing: special entries, permissions (as an
// unprivileged user), held files and trees as deep as the system allows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "contain/modLock.h"
#include "platform/codepage.h"
#include "platform/runtime.h"
#include "platform/safe_delete.h"
#include "platform/win32_file_api.h"
#include "scan/modSearch.h"
#include "scan/scan_fixture.h"
#include "support/as_nobody_posix.h"
#include "support/case_name.h"
#include "support/deep_tree_posix.h"
#include "support/fake_runtime.h"
#include "support/opens_posix.h"
#include "support/socket_posix.h"

namespace {

using scantest::Names;

// Entry names of a folder in the listing's own order, of one kind.
Names Listed(const std::filesystem::path& folder, bool folders) {
  Names out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_symlink()) continue;
    if (folders ? entry.is_directory() : entry.is_regular_file())
      out.push_back(entry.path().filename().string());
  }
  return out;
}

// The walk's documented order over the real listing: a folder's own files
// after everything below it, the top folder's first.
Names FilesBelow(const std::filesystem::path& root, const std::string& rel) {
  Names out;
  for (const auto& sub : Listed(rel.empty() ? root : root / rel, true)) {
    const std::string path = rel.empty() ? sub : rel + "/" + sub;
    const Names deeper = FilesBelow(root, path);
    out.insert(out.end(), deeper.begin(), deeper.end());
    for (const auto& f : Listed(root / path, false)) out.push_back(path + "/" + f);
  }
  return out;
}
Names WalkOrder(const std::filesystem::path& root) {
  Names out = Listed(root, false);
  const Names below = FilesBelow(root, "");
  out.insert(out.end(), below.begin(), below.end());
  return out;
}

std::string Join(const Names& names) {
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

Names Split(const std::string& text) {
  Names out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
    out.push_back(text.substr(start, at - start));
  return out;
}

class ScanPosixTest : public scantest::ScanTest {
 protected:
  void OpenUp() { std::filesystem::permissions(dir.path(), std::filesystem::perms(0755)); }

  // The scan in a child running as user 65534: what it took up and checked.
  struct Seen {
    bool threw = false;
    Names taken, checked;
  };
  Seen ScanAsNobody() {
    OpenUp();
    const testsupport::ChildRun run = testsupport::RunAsNobody([this] {
      const bool threw = Scan();
      return std::string(threw ? "threw" : "done") + "\n" + Join(Taken()) + "--\n" + Join(Checked());
    });
    if (!run.ran) {
      skip_ = run.skip;
      return {};
    }
    EXPECT_FALSE(run.died) << run.output;
    Names lines = Split(run.output);
    Seen seen;
    if (lines.empty()) return seen;
    seen.threw = lines[0] == "threw";
    bool checked = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (lines[i] == "--")
        checked = true;
      else
        (checked ? seen.checked : seen.taken).push_back(lines[i]);
    }
    return seen;
  }
  std::string skip_;
};

TEST_F(ScanPosixTest, OrderFollowsTheListing) {
  for (const char* f : {"t1", "t2", "A/a1", "A/A1/x", "B/b1"}) File(f);
  Names expected;
  for (const auto& f : Listed(root, false)) expected.push_back(f);
  for (const auto& sub : Listed(root, true)) {
    if (sub == "A") expected.insert(expected.end(), {"A/A1/x", "A/a1"});
    if (sub == "B") expected.push_back("B/b1");
  }
  EXPECT_FALSE(Scan());
  EXPECT_EQ(Taken(), expected);
  EXPECT_EQ(Checked(), expected);
}

TEST_F(ScanPosixTest, OnlyRegularFilesAndRealFolders) {
  File("t1");
  File("A/a1");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((root / "A/fifo").c_str(), 0644), 0);
  const int sock = testsupport::BindSocketFile(root / "sock");
  ASSERT_GE(sock, 0) << std::strerror(errno);
  for (const auto& [target, name] :
       std::vector<std::pair<std::string, std::string>>{{"t1", "T/link-file"},
                                                        {"A", "T/link-folder"},
                                                        {"..", "T/A/up"},
                                                        {".", "T/A/here"},
                                                        {"self", "T/A/self"},
                                                        {"missing", "T/dangling"},
                                                        {(root / "A").native(), "T/A/absolute"}})
    std::filesystem::create_symlink(target, dir.path() / name);

  EXPECT_FALSE(Scan());
  ::close(sock);
  Names taken = Taken();
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (Names{"A/a1", "t1"}));
}

TEST_F(ScanPosixTest, UnreadableEntriesAsUnprivilegedUser) {
  struct Case {
    const char* what;
    Names files;
    const char* locked;  // made unreadable for all
    bool threw;
  } cases[] = {
      {"unlistable subfolder", {"t1", "A/a1", "A/S/s1", "B/b1", "C/c1"}, "A", false},
      {"unlistable folder below", {"t1", "A/a1", "A/S/s1", "B/b1"}, "A/S", false},
      {"unreadable file in a subfolder", {"A/a1", "A/a2", "A/a3", "B/b1", "C/c1"}, "A/a2", false},
      {"unreadable file in the top folder", {"t1", "t2", "t3", "B/b1"}, "t2", false},
      {"unlistable top folder", {"t1", "B/b1"}, ".", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root);
    std::filesystem::create_directory(root);
    for (const auto& f : c.files) File(f);
    const std::filesystem::path locked = root / c.locked;
    std::filesystem::permissions(locked, std::filesystem::perms::none);

    // Every file in walk order, less what lies below an unlistable folder;
    // an unreadable file costs only itself.
    Names expected;
    if (std::string(c.locked) != ".") {
      for (const auto& f : WalkOrder(root))
        if (f.rfind(std::string(c.locked) + "/", 0) != 0) expected.push_back(f);
    }

    const Seen seen = ScanAsNobody();
    std::filesystem::permissions(locked, std::filesystem::perms(0755));
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    EXPECT_EQ(seen.threw, c.threw);
    EXPECT_EQ(seen.taken, expected);
    Names checked = expected;
    std::erase(checked, std::string(c.locked));
    EXPECT_EQ(seen.checked, checked);
  }
}

// A proc instance inside the watched tree, mounted in a private mount
// namespace of a child, so the machine's mounts stay as they are.
TEST_F(ScanPosixTest, PseudoFileSystemsInsideTheTreeAreNotEntered) {
  File("t1");
  File("A/a1");
  Folder("A/proc");
  Folder("sys");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", (root / "A/proc").c_str(), "proc", 0, nullptr) != 0 ||
        ::mount("sysfs", (root / "sys").c_str(), "sysfs", 0, nullptr) != 0) {
      out = std::string("skip: cannot mount in a private namespace: ") + std::strerror(errno);
    } else {
      const bool threw = Scan();
      const bool threwTop = Scan(root / "A/proc");
      out =
          std::string(threw || threwTop ? "threw" : "done") + "\n" + Join(Taken()) + "--\n" + Join(Checked());
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  if (out.rfind("skip: ", 0) == 0) GTEST_SKIP() << out;
  // Nothing under either mount is taken up (so nothing there is opened);
  // the files beside them are detected.
  EXPECT_EQ(out, "done\nt1\nA/a1\n--\nt1\nA/a1\n");
}

// Runs `swap` at the n-th yield: the scan yields before each file, and the
// first hold of the process yields once while it makes its file object.
testsupport::FakeRuntime SwapAtYield(int at, std::function<void()> swap) {
  testsupport::FakeRuntime runtime;
  runtime.onYield = [at, swap = std::move(swap), n = 0]() mutable {
    if (++n == at) swap();
  };
  return runtime;
}

// An attacker who can write the watched folder swaps the name of a listed
// file: for a link (to a file, FIFO or device) after the listing, or for
// another file between the fingerprint and the hold.
struct Swap {
  const char* what;
  int at;     // 1: before the file's open, 2: before its hold
  bool link;  // a link to the outside file, else that file renamed over
};
void PrintTo(const Swap& c, std::ostream* os) { *os << c.what; }

class ScanPosixSwap : public ScanPosixTest, public ::testing::WithParamInterface<Swap> {};

TEST_P(ScanPosixSwap, SwappedNamesAreNeitherOpenedNorHeld) {
  const Swap& c = GetParam();
  const std::filesystem::path bait = File("bait");
  const std::filesystem::path outside = dir.Write(std::string("outside-") + std::to_string(c.at), "");
  struct stat baitSt {};
  ASSERT_EQ(::stat(bait.c_str(), &baitSt), 0);
  testsupport::FakeRuntime runtime = SwapAtYield(c.at, [&] {
    if (c.link) {
      std::filesystem::remove(bait);
      std::filesystem::create_symlink(outside, bait);
    } else {
      std::filesystem::rename(outside, bait);
    }
  });
  testsupport::Opens opens;
  ASSERT_TRUE(opens.Watch(outside));
  platform::SetRuntime(&runtime);
  EXPECT_FALSE(Scan());
  platform::SetRuntime(nullptr);
  const int opened = opens.Of(outside);

  EXPECT_EQ(modLock::state().LockedCount, 0) << "something was held";
  if (c.link) {
    EXPECT_EQ(opened, 0) << "the link's target was opened";
    EXPECT_TRUE(form.list.rows.empty());
  } else {
    // The row keeps the file that was fingerprinted.
    ASSERT_EQ(form.list.rows.size(), 1u);
    EXPECT_EQ(form.list.rows[0].file.identity, (platform::FileIdentity{baitSt.st_dev, baitSt.st_ino, true}));
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, ScanPosixSwap,
                         ::testing::Values(Swap{"link before the fingerprint", 1, true},
                                           Swap{"other file before the hold", 2, false}),
                         testsupport::WhatName());

// The same link swapped in once the file was read ahead (its read closed),
// at the yield before its turn: what was read is not taken for what the
// name leads to now.
TEST_F(ScanPosixTest, ANameSwappedAfterItsReadAheadIsTakenAsItIsAtItsTurn) {
  const std::filesystem::path bait = File("bait");
  const std::filesystem::path outside = dir.Write("outside-late", "");
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, bait.c_str(), IN_CLOSE_NOWRITE), 0);
  testsupport::FakeRuntime runtime = SwapAtYield(1, [&] {
    alignas(inotify_event) char buffer[4096];
    ASSERT_GT(::read(watch, buffer, sizeof buffer), 0);
    std::filesystem::remove(bait);
    std::filesystem::create_symlink(outside, bait);
  });
  platform::SetRuntime(&runtime);
  EXPECT_FALSE(Scan());
  platform::SetRuntime(nullptr);
  ::close(watch);
  EXPECT_TRUE(form.list.rows.empty()) << "the bytes read before the swap were taken for the link";
  EXPECT_EQ(modLock::state().LockedCount, 0);
}

// A child forked after the parent's scans has none of the parent's reader
// threads: its own scan reads with readers of its own, and does not wait
// for the parent's.
TEST_F(ScanPosixTest, AScanInAForkedChildHasReadersOfItsOwn) {
  for (const char* f : {"t1", "t2", "A/a1"}) File(f);
  ASSERT_FALSE(Scan());  // the parent's readers are made, and kept
  const Names expected = Taken();
  ASSERT_EQ(expected.size(), 3u);
  const testsupport::ChildRun run = testsupport::RunInChild([this] {
    ::alarm(30);  // a child waiting for readers it does not have ends
    const bool threw = Scan();
    return std::string(threw ? "threw" : "done") + "\n" + Join(Taken());
  });
  ASSERT_TRUE(run.ran) << run.skip;
  EXPECT_FALSE(run.died) << "the child's scan did not end";
  EXPECT_EQ(run.output, "done\n" + Join(expected) + Join(expected));
}

// Names that begin with ".." are files like any other.
TEST_F(ScanPosixTest, NamesBeginningWithDotsAreScanned) {
  for (const char* f : {"..a", "...", ".b", "A/..c", "...d/x"}) File(f);
  EXPECT_FALSE(Scan());
  Names checked = Checked();
  std::sort(checked.begin(), checked.end());
  EXPECT_EQ(checked, (Names{"...", "...d/x", "..a", ".b", "A/..c"}));
}

// A detected file stays held, so a second scan of its tree cannot read it:
// it is skipped by itself and the scan goes on.
TEST_F(ScanPosixTest, HeldFilesAreSkippedByThemselves) {
  for (const char* f : {"t1", "t2", "A/a1"}) File(f);
  EXPECT_FALSE(Scan());
  ASSERT_EQ(form.list.rows.size(), 3u);
  const Names first = Taken();
  label.captions.clear();

  EXPECT_FALSE(Scan());
  EXPECT_EQ(Taken(), first);
  EXPECT_EQ(form.list.rows.size(), 3u);
}

TEST_F(ScanPosixTest, HeldFileInASubfolderSkipsOnlyItself) {
  for (const char* f : {"A/a1", "A/a2", "A/a3", "B/b1"}) File(f);
  const Names inA = Listed(root / "A", false);
  ASSERT_TRUE(modLock::LockFile(root / "A" / inA[1]));

  EXPECT_FALSE(Scan());
  Names expected;
  for (const auto& sub : Listed(root, true)) {
    if (sub == "A")
      for (const auto& f : inA) expected.push_back("A/" + f);
    if (sub == "B") expected.push_back("B/b1");
  }
  EXPECT_EQ(Taken(), expected);
  std::erase(expected, "A/" + inA[1]);
  EXPECT_EQ(Checked(), expected);
}

// A chain T/d/d/.../d made and removed through descriptors, since its full
// paths may be longer than the system takes.
using testsupport::DeepTree;

TEST_F(ScanPosixTest, TreeDeeperThanAThousandLevels) {
  const DeepTree tree(root, 1500, {1, 2, 750, 1500});
  ASSERT_TRUE(tree.ok());
  EXPECT_FALSE(Scan());
  EXPECT_EQ(Taken(),
            (Names{DeepTree::FileAt(1500), DeepTree::FileAt(750), DeepTree::FileAt(2), DeepTree::FileAt(1)}));
  EXPECT_EQ(Checked(), Taken());
}

// Folders are opened through their parents' handles, so a tree whose full
// paths pass what the system takes by name is walked to its end.
TEST_F(ScanPosixTest, PathsLongerThanTheSystemTakesAreWalked) {
  const int byName = static_cast<int>((PATH_MAX - 1 - root.native().size() - 2) / 2);
  const int levels = byName + 50;
  const DeepTree tree(root, levels, {1, byName, levels});
  ASSERT_TRUE(tree.ok());
  File("t1");
  File("z/z1");

  EXPECT_FALSE(Scan());
  Names taken = Taken();
  ASSERT_EQ(taken.size(), 5u);
  EXPECT_EQ(taken[0], "t1");
  // The two subfolders come in listing order.
  const Names chain = {DeepTree::FileAt(levels), DeepTree::FileAt(byName), DeepTree::FileAt(1)};
  const Names rest(taken.begin() + 1, taken.end());
  EXPECT_TRUE(rest == (Names{chain[0], chain[1], chain[2], "z/z1"}) ||
              rest == (Names{"z/z1", chain[0], chain[1], chain[2]}))
      << Join(rest);

  // "Clean Check" deletes the deepest detected file, whose path no single
  // call takes, through the folders one at a time.
  modLock::UnlockAll();
  const auto row = std::find_if(form.list.rows.begin(), form.list.rows.end(),
                                [&](const auto& r) { return Relative(r.sub1) == chain[0]; });
  ASSERT_NE(row, form.list.rows.end());
  platform::DeleteDetectedFile(row->file);
  const int bottom = tree.Open(levels);
  ASSERT_GE(bottom, 0);
  struct stat st {};
  EXPECT_NE(::fstatat(bottom, "f", &st, AT_SYMLINK_NOFOLLOW), 0) << "the deepest file was not deleted";
  ::close(bottom);
}

// The process's open descriptors.
int Descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::set<int> Levels(int from, int to) {
  std::set<int> out;
  for (int level = from; level <= to; ++level) out.insert(level);
  return out;
}

// The chain's files as their levels, for short messages.
std::string Levels(const Names& files) {
  std::string out;
  for (const std::string& f : files)
    out += std::to_string(f.size() / 2) + (f.rfind("d/", 0) == 0 ? " " : "? ");
  return out;
}

Names ChainFiles(int levels, int skip = 0) {
  Names out;
  for (int level = levels; level >= 1; --level)
    if (level != skip) out.push_back(DeepTree::FileAt(level));
  return out;
}

// However deep the tree, the walk holds a few folders at once: the deepest
// ones, the top, and one more while it has a folder again.
TEST_F(ScanPosixTest, FewDescriptorsAtAnyDepth) {
  constexpr int kLevels = 300;
  // Files that are not detected, so that none is held open.
  const DeepTree tree(root, kLevels, Levels(1, kLevels), std::string(1000, 'x'));
  ASSERT_TRUE(tree.ok());
  // The most descriptors open before any file.
  int most = 0;
  testsupport::FakeRuntime runtime;
  runtime.onYield = [&] { most = std::max(most, Descriptors()); };
  runtime.DoEvents();
  const int before = most;
  platform::SetRuntime(&runtime);
  EXPECT_FALSE(Scan());
  platform::SetRuntime(nullptr);
  EXPECT_EQ(Taken(), ChainFiles(kLevels));
  EXPECT_LE(most - before, 16 + 4) << "descriptors held at once";
}

// Folders the walk let go of are moved while it is at the bottom: each is
// had again as the very folder it was (through the folder below it, or down
// from the top by name), never through a link put in its place; one that
// cannot be had again is said once, and the rest is scanned.
struct Move {
  const char* what;
  // Moves folders of the tree at its bottom; `outside` is a folder beside
  // the tree, `decoy` one a link may point to.
  void (*move)(const DeepTree&, int outside, const std::filesystem::path& decoy);
  int lost;  // the level whose own file is left out, or 0
};
void PrintTo(const Move& c, std::ostream* os) { *os << c.what; }

const Move kMoves[] = {
    {"moved out of the tree",
     [](const DeepTree& t, int outside, const std::filesystem::path&) {
       const int fd = t.Open(19);
       ASSERT_EQ(::renameat(fd, "d", outside, "moved20"), 0);
       ::close(fd);
     },
     0},
    {"a link to a decoy put in its place",
     [](const DeepTree& t, int outside, const std::filesystem::path& decoy) {
       const int fd = t.Open(19);
       ASSERT_EQ(::renameat(fd, "d", outside, "moved20"), 0);
       ASSERT_EQ(::symlinkat(decoy.c_str(), fd, "d"), 0);
       ::close(fd);
     },
     0},
    {"renamed, with its subfolder moved out of it",
     [](const DeepTree& t, int outside, const std::filesystem::path&) {
       const int at20 = t.Open(20), at19 = t.Open(19);
       ASSERT_EQ(::renameat(at20, "d", outside, "moved21"), 0);
       ASSERT_EQ(::renameat(at19, "d", at19, "e"), 0);
       ::close(at20);
       ::close(at19);
     },
     20},
};

class ScanPosixMove : public ScanPosixTest, public ::testing::WithParamInterface<Move> {};

TEST_P(ScanPosixMove, FoldersMovedWhileLetGoOf) {
  constexpr int kLevels = 40;
  const Move& c = GetParam();
  std::filesystem::create_directories(dir.path() / "outside");
  const std::filesystem::path decoy = dir.Write("decoy/f", "");
  Names warnings;
  platform::SetWarningSink([&](const std::string& line) { warnings.push_back(line); });
  {
    DeepTree tree(root, kLevels, Levels(1, kLevels));
    ASSERT_TRUE(tree.ok());
    const int outside = ::open((dir.path() / "outside").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    testsupport::Opens opens;
    ASSERT_TRUE(opens.Watch(decoy));
    testsupport::FakeRuntime runtime = SwapAtYield(1, [&] { c.move(tree, outside, dir.path() / "decoy"); });
    platform::SetRuntime(&runtime);
    EXPECT_FALSE(Scan());
    platform::SetRuntime(nullptr);
    EXPECT_EQ(opens.Of(decoy), 0) << "the decoy was opened";
    ::close(outside);
  }
  platform::SetWarningSink(nullptr);
  modLock::UnlockAll();
  EXPECT_EQ(Levels(Checked()), Levels(ChainFiles(kLevels, c.lost)));
  Names expected;
  if (c.lost)
    expected.push_back("left out the rest of " +
                       platform::PathToDisplay(root / DeepTree::FileAt(c.lost).substr(0, 2 * c.lost - 1)) +
                       ": it was moved or replaced during the scan");
  EXPECT_EQ(warnings, expected);
  std::filesystem::remove_all(dir.path() / "outside");
}
INSTANTIATE_TEST_SUITE_P(Cases, ScanPosixMove, ::testing::ValuesIn(kMoves), testsupport::WhatName());

}  // namespace
