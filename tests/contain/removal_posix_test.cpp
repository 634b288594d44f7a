// Removal on Linux: inode flags that stop a delete, and deletes that a
// swapped folder must not redirect.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/fileinfo.h"
#include "platform/winfile.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Sets inode flags as chattr does; gives the reason where it cannot.
std::string SetInodeFlags(const fs::path& p, int add) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  int flags = 0;
  std::string why;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) why = std::string("FS_IOC_GETFLAGS: ") + std::strerror(errno);
  flags |= add;
  if (why.empty() && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) why = std::string("FS_IOC_SETFLAGS: ") + std::strerror(errno);
  ::close(fd);
  return why;
}

enum class Remover { Plain, Detected };

void Remove(Remover how, const fs::path& p, const platform::FileIdentity& id) {
  if (how == Remover::Plain) {
    platform::win32::SetFileAttributesW(p.c_str(), 0);
    platform::win32::DeleteFileW(p.c_str());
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

}  // namespace
