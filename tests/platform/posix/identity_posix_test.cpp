// The identity a delete and a required open go by is the device and the
// inode together: the same inode number on another device is another file.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/file_open.h"
#include "platform/safe_delete.h"
#include "platform/win32_file_api.h"
#include "support/as_nobody_posix.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
namespace w32 = platform::win32api;

namespace {

platform::FileIdentity IdOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
}

platform::FileIdentity OtherDevice(platform::FileIdentity id) {
  ++id.device;
  return id;
}
platform::FileIdentity OtherInode(platform::FileIdentity id) {
  ++id.inode;
  return id;
}

TEST(Identity, TheDeleteGoesOnlyWhereDeviceAndInodeBothMatch) {
  enum class Change { None, FileDevice, FileInode, FolderDevice, FolderInode };
  struct Case {
    const char* what;
    Change change;
    bool deleted;
  } cases[] = {
      {"both as detected", Change::None, true},
      {"the file's inode on another device", Change::FileDevice, false},
      {"another inode on the file's device", Change::FileInode, false},
      {"the folder's inode on another device", Change::FolderDevice, false},
      {"another inode on the folder's device", Change::FolderInode, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const fs::path top = dir.path() / "top", file = dir.Write("top/v.exe", "MZ");
    platform::DetectedFile d{file, IdOf(file), IdOf(top), top};
    if (c.change == Change::FileDevice) d.identity = OtherDevice(d.identity);
    if (c.change == Change::FileInode) d.identity = OtherInode(d.identity);
    if (c.change == Change::FolderDevice) d.folder = OtherDevice(d.folder);
    if (c.change == Change::FolderInode) d.folder = OtherInode(d.folder);
    platform::DeleteDetectedFile(d);
    EXPECT_EQ(fs::exists(file), !c.deleted);
  }
}

// The detected file moved aside and a link to it left in its place: the
// name leads to the file, but is a link, which the delete leaves alone.
// The link is never followed: moved out of its folder the file stays; moved
// within it, the file goes by its own name, found by its identity.
TEST(Identity, ALinkToTheDetectedFileIsNotTheFile) {
  const struct {
    const char* to;
    bool deleted;
  } cases[] = {{"away/moved.exe", false}, {"moved.exe", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    testsupport::TempDir dir;
    const fs::path victim = dir.Write("v.exe", "MZ virus");
    fs::create_directory(dir.path() / "away");
    const platform::DetectedFile detected{victim, IdOf(victim), IdOf(dir.path()), dir.path()};
    fs::rename(victim, dir.path() / c.to);
    fs::create_symlink(c.to, victim);
    platform::DeleteDetectedFile(detected);
    EXPECT_TRUE(fs::is_symlink(victim));
    EXPECT_EQ(fs::exists(dir.path() / c.to), !c.deleted);
  }
}

TEST(Identity, ARequiredIdentityOnAnotherDeviceRefusesTheOpen) {
  testsupport::TempDir dir;
  const fs::path file = dir.Write("f.bin", "bytes");
  const platform::FileIdentity id = IdOf(file);
  struct Case {
    const char* what;
    platform::FileIdentity required;
    bool opens;
  } cases[] = {
      {"the file's own", id, true},
      {"its inode on another device", OtherDevice(id), false},
      {"another inode on its device", OtherInode(id), false},
      {"unknown", platform::FileIdentity{id.device, id.inode, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const w32::HANDLE h =
        platform::OpenFileAt({nullptr, &c.required}, file.c_str(), w32::FILE_READ_DATA, w32::FILE_SHARE_READ);
    EXPECT_EQ(h > 0, c.opens);
    if (h > 0) w32::CloseHandle(h);
  }
}

// Two fresh tmpfs mounts number their inodes alike: the first file of each
// has the same inode number on another device. The sharing rule and the
// delete must tell them apart.
TEST(Identity, TheSameInodeNumberOnTwoFileSystemsIsTwoFiles) {
  testsupport::TempDir dir;
  const testsupport::ChildRun run = testsupport::RunInChild([&] {
    std::string out;
    const fs::path a = dir.path() / "a", b = dir.path() / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", a.c_str(), "tmpfs", 0, "inode64") != 0 ||
        ::mount("tmpfs", b.c_str(), "tmpfs", 0, "inode64") != 0) {
      out = std::string("skip: cannot mount two tmpfs: ") + std::strerror(errno);
    } else {
      const fs::path fa = dir.Write(a / "v.exe", "MZ a");
      const fs::path fb = dir.Write(b / "v.exe", "MZ b");
      const platform::FileIdentity ia = IdOf(fa), ib = IdOf(fb);
      if (ia.inode != ib.inode || ia.device == ib.device) {
        out = "skip: the two files' inode numbers differ";
      } else {
        // A handle on a that shares nothing refuses nothing on b.
        const w32::HANDLE ha =
            w32::CreateFileW(fa.c_str(), w32::FILE_READ_DATA, 0, nullptr, w32::OPEN_EXISTING, 0, 0);
        const w32::HANDLE hb = w32::CreateFileW(fb.c_str(), w32::FILE_READ_DATA, w32::FILE_SHARE_READ,
                                                nullptr, w32::OPEN_EXISTING, 0, 0);
        out += ha > 0 && hb > 0 ? "b opens;" : "b refused;";
        if (hb > 0) w32::CloseHandle(hb);
        // a's handle shares no delete: b's delete goes on all the same.
        platform::DeleteDetectedFile({fb, ib, IdOf(b), b});
        out += fs::exists(fb) ? " b kept;" : " b deleted;";
        if (ha > 0) w32::CloseHandle(ha);
        platform::DeleteDetectedFile({fa, ib, IdOf(a), a});
        out += fs::exists(fa) ? " a kept with b's identity" : " a deleted with b's identity";
      }
    }
    return out;
  });
  ASSERT_TRUE(run.ran) << run.skip;
  const std::string& said = run.output;
  if (said.rfind("skip: ", 0) == 0) GTEST_SKIP() << said.substr(6);
  EXPECT_EQ(said, "b opens; b deleted; a kept with b's identity");
}

}  // namespace
