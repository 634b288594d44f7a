// Removal on Linux: inode flags that stop a delete, and deletes that a
// swapped folder must not redirect.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/file_open.h"
#include "platform/fileinfo.h"
#include "platform/filesystem.h"
#include "platform/safe_delete.h"
#include "platform/win32_file_api.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Sets inode flags as chattr does; gives the reason where it cannot.
std::string SetInodeFlags(const fs::path& p, int add) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  int flags = 0;
  std::string why;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
    why = std::string("FS_IOC_GETFLAGS: ") + std::strerror(errno);
  flags |= add;
  if (why.empty() && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
    why = std::string("FS_IOC_SETFLAGS: ") + std::strerror(errno);
  ::close(fd);
  return why;
}

enum class Remover { Plain, Detected };

void Remove(Remover how, const fs::path& p, const platform::FileIdentity& id) {
  if (how == Remover::Plain) {
    platform::win32api::SetFileAttributesW(p.c_str(), 0);
    platform::win32api::DeleteFileW(p.c_str());
  } else {
    platform::DeleteDetectedFile({p, id});
  }
}

TEST(Removal, ImmutableAndAppendOnlyFilesAreRemoved) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    int flags;
    Remover how;
  } cases[] = {
      {"immutable", FS_IMMUTABLE_FL, Remover::Plain},
      {"append-only", FS_APPEND_FL, Remover::Plain},
      {"both", FS_IMMUTABLE_FL | FS_APPEND_FL, Remover::Plain},
      {"immutable, detected", FS_IMMUTABLE_FL, Remover::Detected},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.Write(c.name, "MZ");
    const std::string why = SetInodeFlags(p, c.flags);
    if (!why.empty()) GTEST_SKIP() << "the file system refuses inode flags: " << why;
    ASSERT_NE(::unlink(p.c_str()), 0) << "the flag should stop a plain unlink";
    Remove(c.how, p, platform::IdentifyFile(p));
    EXPECT_FALSE(fs::exists(p)) << c.name;
  }
}

// Between detection and the user's delete, a folder on the path becomes a
// link to another folder that holds a file of the same name.
TEST(Removal, SwappedFolderDoesNotRedirectTheDelete) {
  struct Case {
    const char* what;
    fs::path swapped;  // relative to the tree; becomes a link to "elsewhere"
  } cases[] = {
      {"the file's own folder", "top/sub"},
      {"a folder higher up", "top"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const fs::path victim = dir.Write("top/sub/v.exe", "MZ virus");
    const fs::path elsewhere = dir.path() / "elsewhere";
    dir.Write("elsewhere/sub/v.exe", "precious");
    dir.Write("elsewhere/v.exe", "precious");
    const platform::DetectedFile detected{victim, platform::IdentifyFile(victim)};
    ASSERT_TRUE(detected.identity.known);

    const fs::path link = dir.path() / c.swapped;
    fs::rename(link, dir.path() / "moved-away");
    fs::create_directory_symlink(elsewhere, link);
    ASSERT_TRUE(fs::exists(victim)) << "the path leads elsewhere now";

    platform::DeleteDetectedFile(detected);
    EXPECT_TRUE(fs::exists(elsewhere / "sub" / "v.exe")) << c.what;
    EXPECT_TRUE(fs::exists(elsewhere / "v.exe")) << c.what;
  }
}

TEST(Removal, NameSwappedForALinkDoesNotRedirect) {
  testsupport::TempDir dir;
  const fs::path victim = dir.Write("v.exe", "MZ virus");
  const fs::path precious = dir.Write("keep/v.exe", "precious");
  const platform::DetectedFile detected{victim, platform::IdentifyFile(victim)};
  // Moved, not removed: a freed inode number may be handed straight out again.
  fs::rename(victim, dir.path() / "moved.exe");
  fs::create_symlink(precious, victim);
  platform::DeleteDetectedFile(detected);
  EXPECT_TRUE(fs::exists(precious));
  EXPECT_TRUE(fs::is_symlink(victim)) << "not the detected file: nothing is deleted";
}

TEST(Removal, DetectedFileInAPlainTreeIsDeleted) {
  testsupport::TempDir dir;
  const fs::path victim = dir.Write("a/b/c/v.exe", "MZ");
  platform::DeleteDetectedFile({victim, platform::IdentifyFile(victim)});
  EXPECT_FALSE(fs::exists(victim));
  // Relative paths resolve from the working folder.
  const fs::path rel = dir.Write("r/v.exe", "MZ");
  const auto id = platform::IdentifyFile(rel);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  platform::DeleteDetectedFile({"r/v.exe", id});
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(rel));
}

// What a scan of `top` records for one of its files: the identity of the
// file and of its folder from the open, and the top folder itself.
platform::DetectedFile Scanned(const fs::path& top, const fs::path& file) {
  const auto folder = platform::CreateNativeFileSystemObject()->GetFolder(top);
  std::unique_ptr<platform::Folder> inner;
  if (file.parent_path() != top) inner = folder->SubFolder(file.parent_path());
  const auto h =
      platform::OpenFileAt({inner ? inner.get() : folder.get(), nullptr}, file.c_str(),
                           platform::win32api::FILE_READ_DATA, platform::win32api::FILE_SHARE_READ);
  platform::DetectedFile d = platform::IdentifyHandle(h);
  platform::win32api::CloseHandle(h);
  d.path = file;
  return d;
}

// The watched folder is itself a link (~/Downloads -> /data/Downloads): the
// scan resolved it, so the delete does too.
TEST(Removal, FileUnderALinkedTopFolderIsDeleted) {
  testsupport::TempDir dir;
  dir.Write("data/Downloads/sub/v.exe", "MZ");
  dir.Write("data/Downloads/w.exe", "MZ");
  const fs::path top = dir.path() / "home/Downloads";
  fs::create_directories(top.parent_path());
  fs::create_directory_symlink(dir.path() / "data/Downloads", top);
  for (const fs::path& file : {top / "w.exe", top / "sub/v.exe"}) {
    SCOPED_TRACE(file);
    const platform::DetectedFile d = Scanned(top, file);
    ASSERT_TRUE(d.identity.known && d.folder.known);
    EXPECT_EQ(d.top, top);
    platform::DeleteDetectedFile(d);
    EXPECT_FALSE(fs::exists(file));
  }
}

// The name no longer leads to the detected file: it is looked up by its
// identity in its folder, and only there.
TEST(Removal, FileRenamedInItsFolderIsDeletedUnderItsNewName) {
  const struct {
    const char* what;
    const char* to;            // where the detected file goes, below the top
    const char* takesItsName;  // a file put at the old name, or none
    bool deleted;
  } cases[] = {
      {"renamed", "new.exe", nullptr, true},
      {"renamed, another file at its old name", "new.exe", "precious", true},
      {"moved to another folder", "other/v.exe", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const fs::path top = dir.path() / "top", victim = dir.Write("top/v.exe", "MZ virus");
    dir.Write("top/beside.exe", "beside");
    fs::create_directory(top / "other");
    const platform::DetectedFile detected = Scanned(top, victim);
    ASSERT_TRUE(detected.identity.known && detected.folder.known);
    fs::rename(victim, top / c.to);
    if (c.takesItsName) dir.Write("top/v.exe", c.takesItsName);
    platform::DeleteDetectedFile(detected);
    EXPECT_EQ(fs::exists(top / c.to), !c.deleted);
    EXPECT_TRUE(fs::exists(top / "beside.exe"));
    EXPECT_EQ(fs::exists(victim), c.takesItsName != nullptr);
  }
}

// The swapped-in folder holds a hard link to the very file detected: the
// file's identity alone would let it go. A row from a scan carries the
// folder's identity; a row of a file opened by its path has only the link
// refusal to stop it.
TEST(Removal, SwappedFolderWithAHardLinkOfTheFileDeletesNothing) {
  struct Case {
    const char* what;
    bool scanned;  // the row carries the folder's identity
    bool byLink;   // the folder is swapped for a link, else renamed over
    const char* swapped = "top/sub";
  } cases[] = {
      {"folder renamed over, row from a scan", true, false},
      {"folder swapped for a link, row from a scan", true, true},
      {"folder swapped for a link, row without the folder's identity", false, true},
      {"a folder higher up swapped for a link, row without the folder's identity", false, true, "top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const fs::path top = dir.path() / "top", victim = dir.Write("top/sub/v.exe", "MZ virus");
    const platform::DetectedFile detected =
        c.scanned ? Scanned(top, victim) : platform::DetectedFile{victim, platform::IdentifyFile(victim)};
    ASSERT_TRUE(detected.identity.known);
    const fs::path swapped = dir.path() / c.swapped,
                   inOther = dir.path() / "other" / fs::relative(victim, swapped);
    fs::create_directories(inOther.parent_path());
    fs::create_hard_link(victim, inOther);
    fs::rename(swapped, dir.path() / "moved-away");
    if (c.byLink)
      fs::create_directory_symlink(dir.path() / "other", swapped);
    else
      fs::rename(dir.path() / "other", swapped);

    platform::DeleteDetectedFile(detected);
    EXPECT_TRUE(fs::exists(top / "sub/v.exe"));
  }
}

// Where openat2 is missing the delete walks the folder one part at a time;
// a child with a seccomp filter that answers openat2 with ENOSYS runs it.
TEST(Removal, WithoutOpenat2TheWalkStillRefusesLinks) {
  testsupport::TempDir dir;
  const fs::path victim = dir.Write("top/sub/v.exe", "MZ virus");
  const fs::path plain = dir.Write("top/plain/p.exe", "MZ");
  const platform::DetectedFile detected{victim, platform::IdentifyFile(victim)};
  const platform::DetectedFile plainRow{plain, platform::IdentifyFile(plain)};
  fs::create_directory(dir.path() / "other");
  fs::create_hard_link(victim, dir.path() / "other/v.exe");
  fs::rename(dir.path() / "top/sub", dir.path() / "moved-away");
  fs::create_directory_symlink(dir.path() / "other", dir.path() / "top/sub");

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(77);
    open_how how{};
    if (::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) >= 0 || errno != ENOSYS) ::_exit(78);
    platform::DeleteDetectedFile(detected);
    platform::DeleteDetectedFile(plainRow);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot install a seccomp filter";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(dir.path() / "other/v.exe")) << "deleted through a link";
  EXPECT_FALSE(fs::exists(plain)) << "the walk itself must still work";
}

}  // namespace
