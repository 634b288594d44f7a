/*
 * Tests the native file system object against real directories in a temporary folder: which paths
 * GetFolder refuses, what Files and SubFolders list and how full paths are joined, and how links,
 * pseudo file systems, vanished or unreadable folders fail. It also checks how SubFolder, Identity
 * and Parent let a walk reopen a folder it has let go of. Errors surface as platform::Failure, and
 * a shortage of descriptors as LimitFailure. Changes that affect the whole process, such as a
 * descriptor limit or running as nobody, happen in a child process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/filesystem.h"
#include "support/as_nobody_posix.h"
#include "support/socket_posix.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// A fresh native object on each call.
std::unique_ptr<platform::Folder> Get(const fs::path& path) {
  return platform::CreateNativeFileSystemObject()->GetFolder(path);
}

// Full paths of one kind in the directory's own order, links left out.
Paths Listed(const fs::path& folder, bool folders) {
  Paths out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_symlink()) continue;
    if (folders ? entry.is_directory() : entry.is_regular_file()) out.push_back(entry.path());
  }
  return out;
}

class FileSystemTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
};

TEST_F(FileSystemTest, GetFolderFailsWhereThereIsNoFolder) {
  dir.Write("file", "x");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0644), 0);
  fs::create_symlink("file", dir.path() / "link-to-file");
  fs::create_symlink("missing", dir.path() / "dangling");
  // The explicit length keeps the NUL byte, which a const char* argument would cut off.
  const std::string withNul = dir.path().native() + std::string("\0/x", 3);
  const struct {
    const char* what;
    fs::path path;
  } cases[] = {
      {"empty", ""},
      {"relative", "tmp"},
      {"relative with dots", "./"},
      {"NUL byte", withNul},
      {"missing", dir.path() / "missing"},
      {"a file", dir.path() / "file"},
      {"below a file", dir.path() / "file" / "x"},
      {"a FIFO", dir.path() / "fifo"},
      {"link to a file", dir.path() / "link-to-file"},
      {"dangling link", dir.path() / "dangling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case must throw Failure; "./" shows that a relative path is refused even when it names
    // an existing folder.
    EXPECT_THROW(Get(c.path), platform::Failure);
  }
}

TEST_F(FileSystemTest, ListsRegularFilesAndRealFoldersOnly) {
  const fs::path top = dir.path();
  for (const char* name : {"plain", ".hidden", "with space", "new\nline",
                           "bad\xff\xfe"
                           "bytes"})
    dir.Write(name, "x");
  dir.Write("sub/inner", "x");
  fs::create_directory(top / ".hidden-folder");
  ASSERT_EQ(::mkfifo((top / "fifo").c_str(), 0644), 0);
  // A socket file, which must be counted neither as a file nor as a folder.
  const int sock = testsupport::BindSocketFile(top / "sock");
  ASSERT_GE(sock, 0) << std::strerror(errno);
  fs::create_symlink("plain", top / "link-file");
  fs::create_symlink("sub", top / "link-folder");
  // A link to its own folder; a listing that followed it would loop.
  fs::create_symlink(".", top / "loop");
  fs::create_symlink("missing", top / "dangling");

  const auto folder = Get(top);
  EXPECT_EQ(folder->Path(), top);
  const Paths files = folder->Files();
  const Paths subs = folder->SubFolders();
  ::close(sock);
  // plain, .hidden, with space, new\nline and the bad bytes: five. The FIFO, the socket and every
  // link are left out.
  EXPECT_EQ(files.size(), 5u);
  EXPECT_EQ(files, Listed(top, false));
  EXPECT_EQ(subs, (Listed(top, true)));
  // sub and .hidden-folder; link-folder and loop are links and are left out.
  EXPECT_EQ(subs.size(), 2u);
  // Full paths are the folder's path, a slash and the name, bytes unchanged.
  EXPECT_NE(std::find(files.begin(), files.end(),
                      fs::path(top.native() + "/bad\xff\xfe"
                                              "bytes")),
            files.end());
  EXPECT_NE(std::find(subs.begin(), subs.end(), fs::path(top.native() + "/sub")), subs.end());
}

TEST_F(FileSystemTest, PathsJoinWithOneSlash) {
  dir.Write("sub/f", "x");
  const struct {
    fs::path folder;
    std::string file;
  } cases[] = {
      {dir.path() / "sub", dir.path().native() + "/sub/f"},
      {dir.path().native() + "/sub/", dir.path().native() + "/sub/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(Get(c.folder)->Files(), Paths{c.file});
  }
  const Paths atRoot = Get("/")->SubFolders();
  // At the root the result must be "/tmp", not "//tmp".
  EXPECT_NE(std::find(atRoot.begin(), atRoot.end(), fs::path("/tmp")), atRoot.end());
}

TEST_F(FileSystemTest, FollowsALinkGivenAsTheFolderItself) {
  dir.Write("real/f", "x");
  fs::create_symlink(dir.path() / "real", dir.path() / "shown");
  // The link is followed, but the paths listed keep the link's name rather than the target's.
  EXPECT_EQ(Get(dir.path() / "shown")->Files(), Paths{dir.path() / "shown" / "f"});
}

// The kernel's own file systems have no files and no subfolders for the scan.
TEST_F(FileSystemTest, PseudoFileSystemsListNothing) {
  int tried = 0;
  for (const char* mount :
       {"/proc", "/proc/self", "/sys", "/sys/kernel", "/sys/fs/cgroup/memory", "/sys/fs/cgroup/unified",
        "/dev/pts", "/sys/kernel/security", "/sys/kernel/debug", "/sys/fs/bpf", "/sys/fs/pstore"}) {
    SCOPED_TRACE(mount);
    std::unique_ptr<platform::Folder> folder;
    try {
      folder = Get(mount);
    } catch (const platform::Failure&) {
      // A mount point that GetFolder refuses here is passed over; the test skips only if none
      // could be opened.
      continue;  // not mounted here
    }
    ++tried;
    EXPECT_EQ(folder->Files(), Paths{});
    EXPECT_EQ(folder->SubFolders(), Paths{});
  }
  if (tried == 0) GTEST_SKIP() << "no pseudo file system mounted";
}

// A subfolder swapped for a link after the listing is not entered.
TEST_F(FileSystemTest, SubfolderSwappedForALinkIsNotEntered) {
  dir.Write("top/A/a", "x");
  dir.Write("elsewhere/secret", "x");
  const auto top = Get(dir.path() / "top");
  const Paths subs = top->SubFolders();
  ASSERT_EQ(subs, Paths{dir.path() / "top" / "A"});
  fs::rename(dir.path() / "top" / "A", dir.path() / "moved");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "top" / "A");
  // Once the listed subfolder has been swapped for a link, it is refused.
  EXPECT_THROW(top->SubFolder(subs[0]), platform::Failure);
  fs::remove(dir.path() / "top" / "A");
  fs::rename(dir.path() / "moved", dir.path() / "top" / "A");
  // With the original directory put back, the same path is accepted again.
  EXPECT_EQ(top->SubFolder(subs[0])->Files(), Paths{dir.path() / "top" / "A" / "a"});
}

// Subfolders by name and by path, the folder's identity, and its parent had
// through its own handle: what a walk needs to let go of a folder's handle
// and have the very folder again.
TEST_F(FileSystemTest, SubfoldersByNameIdentityAndParent) {
  dir.Write("top/A/B/b", "x");
  const auto top = Get(dir.path() / "top");
  // SubFolderList yields bare names such as "A", not full paths.
  const platform::FileList names = top->SubFolderList();
  fs::path name;
  auto cursor = names.Walk();
  ASSERT_TRUE(cursor.Next(name));
  EXPECT_EQ(name, "A");
  const auto a = top->SubFolder(name);
  EXPECT_EQ(a->Path(), dir.path() / "top" / "A");
  // SubFolder accepts a full path below the folder as well as a bare name.
  const auto b = a->SubFolder(dir.path() / "top" / "A" / "B");
  EXPECT_EQ(b->Files(), Paths{dir.path() / "top" / "A" / "B" / "b"});
  EXPECT_THROW(a->SubFolder(dir.path() / "top" / "B"), platform::Failure) << "not a subfolder of A";
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "top" / "A").c_str(), &st), 0);
  // Identity is the device and inode that stat reports, with the flag set to true.
  EXPECT_EQ(a->Identity(), (platform::FileIdentity{st.st_dev, st.st_ino, true}));
  // Moved away, B's parent is A wherever A is now, under the path it had.
  fs::rename(dir.path() / "top" / "A", dir.path() / "A2");
  // After A is renamed away, B's parent is still A (same identity), yet it reports the path it had
  // when opened.
  const auto up = b->Parent();
  EXPECT_EQ(up->Identity(), a->Identity());
  EXPECT_EQ(up->Path(), dir.path() / "top" / "A");
  // The folder opened by GetFolder has no parent to give.
  EXPECT_THROW(top->Parent(), platform::Failure) << "above the top";
}

// A folder refused for want of descriptors fails as a limit, which the walk
// says on standard error.
TEST_F(FileSystemTest, NoDescriptorLeftIsALimit) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe of its own to check a failure's
  // type, and with no descriptor left it takes the failure for a bad object.
  GTEST_SKIP() << "the sanitizers need descriptors of their own at a throw; checked by the plain build";
#endif
  dir.Write("top/A/a", "x");
  // Forked so that the descriptor limit applies only to the child and not to the test runner.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const auto top = Get(dir.path() / "top");
    // dup returns the lowest free descriptor, so every descriptor below it is in use. With 0 to 5
    // open, dup gives 6, and a limit of 6 allows only 0 to 5, so nothing new can be opened.
    const int lowest = ::dup(0);
    ::close(lowest);
    const rlimit none{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(3);
    // Stays 2 if SubFolder unexpectedly succeeds; the parent reports each code's meaning.
    int code = 2;
    try {
      // Opening the subfolder needs a new descriptor, which the limit now refuses.
      top->SubFolder("A");
    } catch (const platform::LimitFailure&) {
      code = 0;
    } catch (const platform::Failure&) {
      code = 1;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another failure, 2: no failure, 3: no limit set";
}

// The folder is opened and then its directory is removed; listing it afterwards must throw, not
// give an empty list.
TEST_F(FileSystemTest, ListingOfAVanishedFolderFails) {
  fs::create_directory(dir.path() / "gone");
  const auto folder = Get(dir.path() / "gone");
  fs::remove(dir.path() / "gone");
  EXPECT_THROW(folder->Files(), platform::Failure);
  EXPECT_THROW(folder->SubFolders(), platform::Failure);
}

TEST_F(FileSystemTest, ListingWithoutAccessFails) {
  dir.Write("closed/f", "x");
  fs::permissions(dir.path(), fs::perms(0755));
  // Others get no permission on closed, so nobody cannot read it; the parent stays 0755 so that it
  // can be reached.
  fs::permissions(dir.path() / "closed", fs::perms::owner_write | fs::perms::owner_exec);
  const testsupport::ChildRun run = testsupport::RunAsNobody([&] {
    const auto folder = Get(dir.path() / "closed");  // found, but not to be read
    std::string out;
    for (const auto& step :
         {+[](platform::Folder& f) { f.Files(); }, +[](platform::Folder& f) { f.SubFolders(); }}) {
      try {
        step(*folder);
        out += "listed ";
      } catch (const platform::Failure&) {
        out += "failed ";
      }
    }
    return out;
  });
  // Skips where the helper could not run as nobody, giving its reason.
  if (!run.ran) GTEST_SKIP() << run.skip;
  EXPECT_FALSE(run.died) << run.output;
  EXPECT_FALSE(run.threw) << run.output;
  // Get succeeded (nothing threw), yet both listings failed.
  EXPECT_EQ(run.output, "failed failed ");
}

}  // namespace
