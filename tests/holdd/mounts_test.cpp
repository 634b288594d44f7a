// Which file system a descriptor is on, from the kernel's texts, and what
// the policy makes of it.
#include "holdd/mounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "holdd/policy.h"

namespace {

using holdproto::Status;

// Each case pairs fdinfo text with the id expected from it: the key must open its own line, the
// value must be all digits and fit in a long, and the last line may lack its newline.
TEST(HolddMounts, TheMountIdComesFromItsOwnLine) {
  struct Case {
    const char* what;
    std::string fdinfo;
    // Set to -1 when no id should be found, so one field covers both outcomes.
    long id;  // -1: none
  } cases[] = {
      {"as the kernel writes it", "pos:\t0\nflags:\t0100000\nmnt_id:\t23\nino:\t3\n", 23},
      {"last line without a newline", "pos:\t0\nmnt_id:\t4711", 4711},
      {"no mnt_id", "pos:\t0\nflags:\t0100000\n", -1},
      {"empty value", "mnt_id:\t\n", -1},
      {"not a number", "mnt_id:\t12x\n", -1},
      {"a key that only ends like it", "xmnt_id:\t5\n", -1},
      {"absurdly long", "mnt_id:\t99999999999999999999\n", -1},
  };
  for (const auto& c : cases) {
    const auto id = holdd::MountIdOf(c.fdinfo);
    // An empty result is turned into -1 so it can be compared with the case's id; this relies on
    // no case expecting a real id of -1.
    EXPECT_EQ(id ? *id : -1, c.id) << c.what;
  }
}

// Cases are mountinfo lines: the id must equal the asked one as a whole field (360 is not 36), and
// the type is the field after a lone "-", which may follow any number of optional fields; a mount
// point such as "/-" is not that separator.
TEST(HolddMounts, TheTypeIsTheFieldAfterTheSeparator) {
  struct Case {
    const char* what;
    std::string line;
    long id;
    const char* type;  // nullptr: not this mount's line
  } cases[] = {
      {"ext4", "36 35 98:0 / /home rw,noatime master:1 - ext4 /dev/sda2 rw", 36, "ext4"},
      {"no optional fields", "66 46 0:40 / /m rw,nosuid - fuse.bindfs bindfs rw,user_id=0", 66,
       "fuse.bindfs"},
      {"several optional fields", "69 46 0:41 / /o rw shared:3 master:2 - overlay overlay ro", 69, "overlay"},
      {"a mount point named like the separator", "70 46 0:42 / /- rw - tmpfs tmpfs rw", 70, "tmpfs"},
      {"another mount's line", "36 35 98:0 / /home rw - ext4 /dev/sda2 rw", 37, nullptr},
      {"an id that only begins like it", "360 35 98:0 / /home rw - ext4 /dev/sda2 rw", 36, nullptr},
      {"no separator", "36 35 98:0 / /home rw master:1 ext4 /dev/sda2 rw", 36, nullptr},
      {"nothing after the separator", "36 35 98:0 / /home rw -", 36, nullptr},
      {"too few fields", "36 35 98:0", 36, nullptr},
      {"empty", "", 36, nullptr},
  };
  for (const auto& c : cases) {
    const auto t = holdd::MountTypeIn(c.line, c.id);
    // Presence is checked first, so a case that wrongly finds or misses a type fails once and the
    // optional is never read when empty.
    EXPECT_EQ(t.has_value(), c.type != nullptr) << c.what;
    if (t && c.type) {
      EXPECT_EQ(*t, c.type) << c.what;
    }
  }
}

// Stands for a read-only regular file owned by 1000. Its ok comes from InspectableFileSystem, so
// Judge sees the same flag as for a real file on that type. An unplaced file gets an empty type,
// as when its mount is not among the client's.
holdd::FileFacts On(const char* type, mode_t mode = S_IFREG | 0600, bool placed = true) {
  holdd::FileFacts f;
  f.flags = O_RDONLY;
  f.described = true;
  f.placed = placed;
  f.fsType = placed ? type : "";
  f.mode = mode;
  f.owner = 1000;
  f.ok = holdd::InspectableFileSystem(f.fsType);
  return f;
}

// The two devtmpfs cases show order: a regular file there is refused for its file system, but a
// character device is refused as not regular first. "ext4x" shows the names are matched whole, not
// by prefix.
TEST(HolddMounts, OnlyLocalKernelFileSystemsAreHeld) {
  struct Case {
    holdd::FileFacts facts;
    Status status;
    const char* reason;  // nullptr: none
  } cases[] = {
      {On("ext4"), Status::Ok, nullptr},
      {On("btrfs"), Status::Ok, nullptr},
      {On("tmpfs"), Status::Ok, nullptr},
      {On("vfat"), Status::Ok, nullptr},
      {On("overlay"), Status::FileSystemNotHeld, "on a file system that cannot be held (overlay)"},
      {On("fuse"), Status::FileSystemNotHeld, "on a file system that cannot be held (fuse)"},
      {On("fuse.sshfs"), Status::FileSystemNotHeld, "on a file system that cannot be held (fuse.sshfs)"},
      {On("fuseblk"), Status::FileSystemNotHeld, "on a file system that cannot be held (fuseblk)"},
      {On("nfs4"), Status::FileSystemNotHeld, "on a file system that cannot be held (nfs4)"},
      {On("ecryptfs"), Status::FileSystemNotHeld, "on a file system that cannot be held (ecryptfs)"},
      {On("erofs"), Status::FileSystemNotHeld, "on a file system that cannot be held (erofs)"},
      {On("ext4x"), Status::FileSystemNotHeld, "on a file system that cannot be held (ext4x)"},
      {On("devtmpfs"), Status::FileSystemNotHeld, "on a file system that cannot be held (devtmpfs)"},
      {On("devtmpfs", S_IFCHR | 0666), Status::NotRegular, "not a regular file"},
      {On("", S_IFREG | 0600, false), Status::FileSystemNotHeld,
       "on a file system that cannot be held (its mount is not among the client's)"},
  };
  for (const auto& c : cases) {
    // The client is 1000, the owner of every file On builds, so ownership never decides these
    // cases.
    const holdd::Verdict v = holdd::Judge(c.facts, 1000);
    EXPECT_EQ(v.status, c.status) << c.facts.fsType;
    EXPECT_EQ(v.reason, c.reason ? c.reason : "") << c.facts.fsType;
  }
}

}  // namespace
