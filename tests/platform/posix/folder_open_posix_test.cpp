// The one folder open of the walk, the arrivals and the safe delete: no link
// followed at any step, a path of any length, the folder's identity where one
// is asked for, paths relative and absolute as the callers give them.
#include "platform/posix/folder_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "support/as_nobody_posix.h"
#include "support/deep_tree_posix.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using platform::FileIdentity;
using platform::posix::FolderUse;
using platform::posix::OpenFolder;
using platform::posix::OpenFolderBelowTop;
using platform::posix::OpenParentFolder;
using platform::posix::UniqueFd;

namespace {

// Gets the device and inode of an open handle through fstat and marks them known; a negative
// handle or a failed fstat gives a default identity, which the tables below read as "unknown",
// meaning refused.
FileIdentity IdOf(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
}

// O_PATH needs no read permission on the folder, so the tests can take the identity of "locked"
// (mode 0311) as well; a failed open leaves -1, which the overload above turns into an unknown
// identity.
FileIdentity IdOf(const fs::path& p) {
  const UniqueFd fd(::open(p.c_str(), O_PATH | O_CLOEXEC));
  return IdOf(fd.get());
}

// Builds n names "d" joined by slashes, 2n-1 bytes: Levels(3) is "d/d/d", and Levels(kShallow) is
// 4,999 bytes, past the 4,096-byte PATH_MAX of Linux.
std::string Levels(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i == 0 ? "d" : "/d";
  return out;
}

constexpr int kShallow = 2500;  // "d/" 2,500 times: 5,000 bytes
constexpr int kDeep = 20000;    // 40,000 bytes

// One tree for every case:
//   a/b/c, a/file, a/link -> b (a folder's link), a/dangling -> nowhere,
//   s/x (swapped for a fresh folder after its identity is taken; the
//   first is s/old), top -> a (a linked top folder, as ~/Downloads may be),
//   deep/d/d/... 20,000 levels, with a link "l" -> "d" at level 2,500 and
//   a link "l" -> ".." at the bottom.
class FolderOpen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // In memory where there is a tmpfs: 20,000 folders removed from a busy
    // disk take half a minute.
    char shm[] = "/dev/shm/velmorix-folder-open-XXXXXX";
    // mkdtemp rewrites the six X's in place, so `shm` holds the made name when it succeeds.
    if (::mkdtemp(shm) != nullptr) {
      shm_ = shm;
    } else {
      tmp_ = new testsupport::TempDir;
    }
    // Canonical, so the root's own path has no link in it; otherwise the absolute cases that must
    // refuse any link on the way would fail at the temporary folder itself.
    root_ = fs::canonical(tmp_ ? tmp_->path() : shm_);
    // Mode 0711: another user may pass through the root to reach "locked" but may not list it.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(root_ / "a/b/c");
    fs::create_directories(root_ / "locked/inner");
    // Mode 0311: owner write and enter, others enter only, so the folder can be entered but never
    // listed by anyone other than root.
    fs::permissions(root_ / "locked", fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_exec |
                                          fs::perms::others_exec);
    { std::ofstream(root_ / "a/file") << "x"; }
    // A relative target, so the link resolves to a/b from inside "a".
    fs::create_directory_symlink("b", root_ / "a/link");
    fs::create_directory_symlink("nowhere", root_ / "a/dangling");
    fs::create_directories(root_ / "s/x");
    // The identity is taken before the rename, so s/old carries `swapped_` while the fresh s/x at
    // the old path has another inode.
    swapped_ = IdOf(root_ / "s/x");
    fs::rename(root_ / "s/x", root_ / "s/old");
    fs::create_directory(root_ / "s/x");
    // An absolute target, so "top" reaches "a" from anywhere.
    fs::create_directory_symlink(root_ / "a", root_ / "top");
    fs::create_directory(root_ / "deep");
    deep_ = new testsupport::DeepTree(root_ / "deep", kDeep, {});
    // The links are made through handles from the deep tree, as paths 5,000 and 40,000 bytes long
    // cannot be given to the system calls.
    const UniqueFd middle(deep_->Open(kShallow)), bottom(deep_->Open(kDeep));
    ASSERT_TRUE(middle && bottom);
    ASSERT_EQ(::symlinkat("d", middle.get(), "l"), 0) << std::strerror(errno);
    ASSERT_EQ(::symlinkat("..", bottom.get(), "l"), 0) << std::strerror(errno);
  }
  // The two "l" links are removed through handles, as their paths are too long to name, before
  // deep_ is deleted.
  static void TearDownTestSuite() {
    if (deep_ != nullptr) {
      for (const int level : {kShallow, kDeep}) {
        const UniqueFd fd(deep_->Open(level));
        ::unlinkat(fd.get(), "l", 0);
      }
    }
    delete deep_;
    delete tmp_;
    std::error_code ec;
    // Only the /dev/shm folder is removed here; passing `ec` keeps a failed removal from throwing
    // during teardown.
    if (!shm_.empty()) fs::remove_all(shm_, ec);
  }
  // Each test stops at once if the deep tree was not built.
  void SetUp() override { ASSERT_TRUE(deep_ != nullptr && deep_->ok()); }

  // The identity of the folder `level` names below the deep tree's top; 0 is the top itself.
  static FileIdentity Deep(int level) {
    const UniqueFd fd(deep_->Open(level));
    return IdOf(fd.get());
  }

  static testsupport::TempDir* tmp_;
  static testsupport::DeepTree* deep_;
  static fs::path root_, shm_;
  static FileIdentity swapped_;
};

testsupport::TempDir* FolderOpen::tmp_ = nullptr;
testsupport::DeepTree* FolderOpen::deep_ = nullptr;
fs::path FolderOpen::root_, FolderOpen::shm_;
FileIdentity FolderOpen::swapped_;

// What a case opens the path from.
enum class From { kTree, kDeep, kWorkingFolder };

TEST_F(FolderOpen, PathCases) {
  const std::string tree = root_.string();
  const FileIdentity ab = IdOf(root_ / "a/b");
  // Same device and inode as a/b but not marked known: asking for it must still be refused, so the
  // known mark takes part in the match.
  const FileIdentity unknown{ab.device, ab.inode, false};
  const FileIdentity otherDevice{ab.device + 1, ab.inode, true};
  // 2,500 levels, the link "l" (to "d"), then 1,000 more: 7,002 bytes, with the link well past
  // PATH_MAX.
  const std::string throughLink = Levels(kShallow) + "/l/" + Levels(1000);
  // NAME_MAX is 255 on Linux; two such names are made under "a" to open at exactly that length,
  // and one byte more must be refused.
  const std::string longest(NAME_MAX, 'm');
  fs::create_directories(root_ / "a" / longest / longest);
  // Its destructor removes the long names when the test ends, even after a failed assertion.
  const struct Removed {
    fs::path p;
    ~Removed() { fs::remove_all(p); }
  } removed{root_ / "a" / longest};
  const struct Case {
    const char* what;
    From from;
    std::string path;
    std::optional<FileIdentity> identity;  // asked for
    FileIdentity opens;                    // unknown: refused, with `error`
    int error;
  } cases[] = {
      {"plain", From::kTree, "a/b", {}, IdOf(root_ / "a/b"), 0},
      {"plain, empty and \".\" parts passed over", From::kTree, "a//./b/", {}, IdOf(root_ / "a/b"), 0},
      {"one name", From::kTree, "a", {}, IdOf(root_ / "a"), 0},
      {"the folder itself", From::kTree, "", {}, IdOf(root_), 0},
      {"the folder itself, another asked for", From::kTree, "", ab, {}, ESTALE},
      {"5,000 bytes deep", From::kDeep, Levels(kShallow), {}, Deep(kShallow), 0},
      {"40,000 bytes deep", From::kDeep, Levels(kDeep), {}, Deep(kDeep), 0},
      {"a link in the middle", From::kTree, "a/link/c", {}, {}, ENOTDIR},
      {"a link at the end", From::kTree, "a/link", {}, {}, ENOTDIR},
      {"a dangling link at the end", From::kTree, "a/dangling", {}, {}, ENOTDIR},
      {"a link in the middle, past the path limit", From::kDeep, throughLink, {}, {}, ENOTDIR},
      {"a link at the end, past the path limit", From::kDeep, Levels(kDeep) + "/l", {}, {}, ENOTDIR},
      {"the same folder asked for", From::kTree, "s/old", swapped_, swapped_, 0},
      {"a folder swapped in at its path", From::kTree, "s/x", swapped_, {}, ESTALE},
      {"a folder swapped in, no identity asked for", From::kTree, "s/x", {}, IdOf(root_ / "s/x"), 0},
      {"an unknown identity asked for", From::kTree, "a/b", unknown, {}, ESTALE},
      {"its inode on another device asked for", From::kTree, "a/b", otherDevice, {}, ESTALE},
      {"the identity checked past the path limit", From::kDeep, Levels(kDeep), Deep(kDeep - 1), {}, ESTALE},
      {"a missing step", From::kTree, "a/none/b", {}, {}, ENOENT},
      {"a missing step past the path limit", From::kDeep, Levels(kShallow) + "/none/d", {}, {}, ENOENT},
      {"a file on the way", From::kTree, "a/file/b", {}, {}, ENOTDIR},
      {"a file at the end", From::kTree, "a/file", {}, {}, ENOTDIR},
      {"a step above", From::kTree, "a/../a/b", {}, {}, EXDEV},
      {"a name longer than a name may be", From::kTree, "a/" + std::string(300, 'n'), {}, {}, ENAMETOOLONG},
      {"names as long as a name may be",
       From::kTree,
       "a/" + longest + "/" + longest,
       {},
       IdOf(root_ / "a" / longest / longest),
       0},
      {"a name one byte longer", From::kTree, "a/" + longest + "m/b", {}, {}, ENAMETOOLONG},
      {"a NUL in the path", From::kTree, std::string("a\0/b", 4), {}, {}, EINVAL},
      {"absolute from a folder", From::kTree, tree + "/a/b", {}, {}, EXDEV},
      {"absolute", From::kWorkingFolder, tree + "/a/b", {}, IdOf(root_ / "a/b"), 0},
      {"absolute, a link on the way", From::kWorkingFolder, tree + "/top/b", {}, {}, ENOTDIR},
      {"relative to the working folder", From::kWorkingFolder, "a/b", {}, IdOf(root_ / "a/b"), 0},
      {"the working folder itself", From::kWorkingFolder, "", {}, IdOf(root_), 0},
  };
  // The working folder becomes the root for the kWorkingFolder cases and is restored on any exit
  // from the test.
  struct WorkIn {
    fs::path was = fs::current_path();
    explicit WorkIn(const fs::path& p) { fs::current_path(p); }
    ~WorkIn() { fs::current_path(was); }
  } workIn(root_);
  const UniqueFd treeFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd deepFd(deep_->Open(0));
  ASSERT_TRUE(treeFd && deepFd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // AT_FDCWD makes the working folder the starting point, and the absolute cases are resolved
    // from it.
    const int dir = c.from == From::kTree ? treeFd.get() : c.from == From::kDeep ? deepFd.get() : AT_FDCWD;
    // Each case runs for both uses, so a refusal or an identity check cannot depend on how the
    // handle is opened.
    for (const FolderUse use : {FolderUse::kList, FolderUse::kPath}) {
      // Cleared first, so the errno read afterwards belongs to this call.
      errno = 0;
      const UniqueFd fd = OpenFolder(dir, c.path, use, c.identity ? &*c.identity : nullptr);
      const int error = errno;
      // An unknown `opens` means the case expects a refusal with exactly `error`.
      if (!c.opens.known) {
        EXPECT_FALSE(fd) << "opened";
        EXPECT_EQ(error, c.error) << std::strerror(error);
        continue;
      }
      ASSERT_TRUE(fd) << std::strerror(error);
      const FileIdentity got = IdOf(fd.get());
      EXPECT_TRUE(got.device == c.opens.device && got.inode == c.opens.inode) << "another folder";
      const int flags = ::fcntl(fd.get(), F_GETFL);
      // A kPath handle must carry O_PATH, and a kList handle must not.
      EXPECT_EQ((flags & O_PATH) != 0, use == FolderUse::kPath) << "the handle is not of its use";
      EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0) << "inherited by children";
    }
  }
}

// Below the walk's top folder: the top's own path is followed (a linked
// ~/Downloads), nothing below it; a path outside the top is refused.
TEST_F(FolderOpen, BelowTheTopFolderCases) {
  const std::string tree = root_.string();
  const struct Case {
    const char* what;
    std::string top, path;
    FileIdentity opens;  // unknown: refused, with `error`
    int error;
  } cases[] = {
      {"the top folder itself", tree + "/a", tree + "/a", IdOf(root_ / "a"), 0},
      {"the top folder with a trailing slash", tree + "/a/", tree + "/a", IdOf(root_ / "a"), 0},
      {"below it", tree + "/a", tree + "/a/b/c", IdOf(root_ / "a/b/c"), 0},
      {"a linked top folder", tree + "/top", tree + "/top", IdOf(root_ / "a"), 0},
      {"below a linked top folder", tree + "/top", tree + "/top/b", IdOf(root_ / "a/b"), 0},
      {"a link below the top folder", tree + "/a", tree + "/a/link/c", {}, ENOTDIR},
      {"a link below a linked top folder", tree + "/top", tree + "/top/link", {}, ENOTDIR},
      {"40,000 bytes below it", tree + "/deep", tree + "/deep/" + Levels(kDeep), Deep(kDeep), 0},
      {"the root as the top", "", tree + "/a/b", IdOf(root_ / "a/b"), 0},
      {"the root as the top, a link below it", "", tree + "/top/b", {}, ENOTDIR},
      {"beside the top, a name it begins with", tree + "/a", tree + "/ab", {}, EXDEV},
      {"above the top", tree + "/a", tree, {}, EXDEV},
      {"outside the top", tree + "/a", tree + "/s/x", {}, EXDEV},
      {"a step above, below the top", tree + "/a", tree + "/a/../s/x", {}, EXDEV},
      {"a relative top", "a", "a/b", {}, EINVAL},
      {"a NUL in the top", tree + std::string("/a\0x", 4), tree + std::string("/a\0x/b", 6), {}, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    // Every case opens for listing; the identity cases after the loop use kPath.
    const UniqueFd fd = OpenFolderBelowTop(c.top, c.path, FolderUse::kList);
    const int error = errno;
    if (!c.opens.known) {
      EXPECT_FALSE(fd) << "opened";
      EXPECT_EQ(error, c.error) << std::strerror(error);
      continue;
    }
    ASSERT_TRUE(fd) << std::strerror(error);
    const FileIdentity got = IdOf(fd.get());
    EXPECT_TRUE(got.device == c.opens.device && got.inode == c.opens.inode) << "another folder";
  }
  // The identity goes with the path below the top as well.
  EXPECT_FALSE(OpenFolderBelowTop(tree, tree + "/s/x", FolderUse::kPath, &swapped_));
  // The top's own path is checked against the identity too: s/x as its own top is refused.
  EXPECT_FALSE(OpenFolderBelowTop(tree + "/s/x", tree + "/s/x", FolderUse::kPath, &swapped_));
  // s/old still has `swapped_`, so the same request opens.
  EXPECT_TRUE(OpenFolderBelowTop(tree, tree + "/s/old", FolderUse::kPath, &swapped_));
}

// A folder that may be entered but not read (mode 0311, read as another
// user) is still had, as a path handle, for its listing to fail as any
// unreadable folder's does; and it is passed through on the way below.
TEST_F(FolderOpen, FolderThatMayBeEnteredButNotRead) {
  // Opened here, by the owner, because mode 0711 gives the other user no read of the root; the
  // child uses this handle.
  const UniqueFd treeFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(treeFd);
  // Identities are taken by the owner, since the child's user can still open with O_PATH but is
  // checked against these.
  const FileIdentity locked = IdOf(root_ / "locked"), inner = IdOf(root_ / "locked/inner");
  const testsupport::ChildRun run = testsupport::RunInChild(
      [&] {
        std::string out;
        for (const auto& [path, want] : {std::pair{"locked", locked}, std::pair{"locked/inner", inner}}) {
          const UniqueFd fd = OpenFolder(treeFd.get(), path, FolderUse::kList, &want);
          out += std::string(path) + ": " + (fd ? "opened" : std::strerror(errno));
          // Records whether the handle came back readable or as a path handle, because the
          // expected output tells these two cases apart.
          if (fd) out += (::fcntl(fd.get(), F_GETFL) & O_PATH) != 0 ? " as a path handle" : " to be read";
          out += "\n";
        }
        return out;
      },
      &testsupport::kNobodyUser);
  // `ran` is false when the child could not be run as that user; `skip` says why.
  ASSERT_TRUE(run.ran) << run.skip;
  // "locked" cannot be listed by that user, so it comes back as a path handle; "inner" keeps its
  // default mode and is reached through "locked", so it opens to be read.
  EXPECT_EQ(run.output, "locked: opened as a path handle\nlocked/inner: opened to be read\n");
}

// ".." of a folder's own handle, 40,000 bytes down.
TEST_F(FolderOpen, ParentOfADeepFolder) {
  const UniqueFd bottom(deep_->Open(kDeep));
  ASSERT_TRUE(bottom);
  for (const FolderUse use : {FolderUse::kList, FolderUse::kPath}) {
    // The parent is opened from the bottom folder's handle alone, with no path 40,000 bytes long.
    const UniqueFd parent = OpenParentFolder(bottom.get(), use);
    ASSERT_TRUE(parent) << std::strerror(errno);
    // The parent must be level kDeep-1 of the same tree.
    const FileIdentity got = IdOf(parent.get()), want = Deep(kDeep - 1);
    EXPECT_TRUE(got.device == want.device && got.inode == want.inode);
  }
}

}  // namespace
