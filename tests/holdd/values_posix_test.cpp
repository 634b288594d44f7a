// Every value of the message format and every file system of the policy's
// lists, one table each, and what Inspect reads of a file whose owner's uid
// and gid differ.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "holdd/mounts.h"
#include "holdd/policy.h"
#include "holdproto/protocol.h"
#include "support/as_nobody_posix.h"
#include "support/tempdir.h"

namespace {

using holdproto::Op;
using holdproto::Status;

constexpr Status kEveryStatus[] = {
    Status::Ok,          Status::NotRegular, Status::NotReadable, Status::NotOwner, Status::RemoteFileSystem,
    Status::ClientLimit, Status::TotalLimit, Status::NotHeld,     Status::Failed,   Status::OutOfTime};

TEST(HolddValues, EveryStatusOfEitherOpRoundTrips) {
  for (const Op op : {Op::Hold, Op::Release}) {
    for (const Status status : kEveryStatus) {
      SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + ", status " +
                   std::to_string(static_cast<int>(status)));
      const std::string bytes = holdproto::EncodeAnswer({op, status, 0x01020304u, "why"});
      ASSERT_EQ(bytes.size(), holdproto::kHeaderSize + 3);
      EXPECT_EQ(static_cast<unsigned char>(bytes[2]) | static_cast<unsigned char>(bytes[3]) << 8,
                static_cast<int>(status))
          << "the status is the u16 at offset 2";
      const auto a = holdproto::ParseAnswer(bytes.data(), bytes.size());
      ASSERT_TRUE(a);
      EXPECT_EQ(a->op, op);
      EXPECT_EQ(a->status, status);
      EXPECT_EQ(a->seq, 0x01020304u);
      EXPECT_EQ(a->reason, "why");
    }
    const std::string request = holdproto::EncodeRequest({op, 0xfffffffeu});
    const auto r = holdproto::ParseRequest(request.data(), request.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->op, op);
    EXPECT_EQ(r->seq, 0xfffffffeu);
  }
}

TEST(HolddValues, AnswersOutsideTheFormatAreRefused) {
  const auto answer = [](int version, int op, int status, std::size_t reason) {
    std::string b = holdproto::EncodeAnswer({Op::Hold, Status::Ok, 9, std::string(reason, 'r')});
    b[0] = static_cast<char>(version);
    b[1] = static_cast<char>(op);
    b[2] = static_cast<char>(status & 0xff);
    b[3] = static_cast<char>(status >> 8);
    return b;
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"the last status", answer(1, 1, 9, 0), true},
      {"the longest reason", answer(1, 2, 0, holdproto::kMaxReason), true},
      {"header only", answer(1, 1, 0, 0), true},
      {"status 10", answer(1, 1, 10, 0), false},
      {"status 0x0100", answer(1, 1, 0x100, 0), false},
      {"status 0xffff", answer(1, 1, 0xffff, 0), false},
      {"op 0", answer(1, 0, 0, 0), false},
      {"op 3", answer(1, 3, 0, 0), false},
      {"version 0", answer(0, 1, 0, 0), false},
      {"version 2", answer(2, 1, 0, 0), false},
      {"one byte short of a header", answer(1, 1, 0, 0).substr(0, holdproto::kHeaderSize - 1), false},
      {"a reason one byte too long", answer(1, 1, 0, 0) + std::string(holdproto::kMaxReason + 1, 'r'), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(holdproto::ParseAnswer(c.bytes.data(), c.bytes.size()).has_value(), c.ok) << c.what;
  // The reason is shown to a user: DEL and bytes past ASCII too become "?".
  const std::string odd = holdproto::EncodeAnswer({Op::Hold, Status::NotOwner, 1, "\x7f\xff ~ok"});
  EXPECT_EQ(holdproto::ParseAnswer(odd.data(), odd.size())->reason, "?? ~ok");
}

// Only local kernel file systems are held: a FUSE daemon, a network server
// or a stacked file system's lower layers could stall the kernel's open of a
// file inside the listener's read(). The names are the kernel's own, as the
// client's mountinfo gives them.
TEST(HolddValues, OnlyLocalKernelFileSystemsAreHeld) {
  struct Case {
    const char* type;
    bool held;
  } cases[] = {
      {"fuse", false},   {"fuse.sshfs", false}, {"fuseblk", false},  {"nfs", false},    {"nfs4", false},
      {"cifs", false},   {"smb3", false},       {"ceph", false},     {"afs", false},    {"coda", false},
      {"9p", false},     {"ocfs2", false},      {"gfs2", false},     {"gpfs", false},   {"lustre", false},
      {"beegfs", false}, {"overlay", false},    {"ecryptfs", false}, {"erofs", false},  {"ext4x", false},
      {"", false},       {"ext2", true},        {"ext3", true},      {"ext4", true},    {"xfs", true},
      {"btrfs", true},   {"f2fs", true},        {"tmpfs", true},     {"vfat", true},    {"msdos", true},
      {"exfat", true},   {"ntfs3", true},       {"squashfs", true},  {"iso9660", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holdd::HoldableFileSystem(c.type), c.held) << c.type;
    holdd::FileFacts f;
    f.flags = O_RDONLY;
    f.described = true;
    f.placed = true;
    f.fsType = c.type;
    f.mode = S_IFREG | 0644;
    f.owner = testsupport::kAttacker.uid;
    f.ok = holdd::InspectableFileSystem(c.type);
    EXPECT_EQ(holdd::Judge(f, testsupport::kAttacker.uid).status,
              c.held ? Status::Ok : Status::FileSystemNotHeld)
        << c.type;
  }
}

// Inspect reads the owner's uid, never its gid; the policy then tells the
// owner from the user whose uid is the owner's gid.
TEST(HolddValues, TheOwnerIsTheFilesUidNotItsGid) {
  testsupport::TempDir dir;
  const auto& owner = testsupport::kAttacker;
  const auto& twin = testsupport::kGidTwin;
  ASSERT_EQ(twin.uid, owner.gid);
  const auto file = dir.Write("owned", "x");
  ASSERT_EQ(::chown(file.c_str(), owner.uid, owner.gid), 0);
  struct Case {
    const char* what;
    int flags;
    uid_t client;
    Status status;
  } cases[] = {
      {"the owner, read-only", O_RDONLY, owner.uid, Status::Ok},
      {"the uid that is the owner's gid, read-only", O_RDONLY, twin.uid, Status::NotOwner},
      {"the uid that is the owner's gid, open for writing", O_RDWR, twin.uid, Status::Ok},
      {"the victim, read-only", O_RDONLY, testsupport::kVictim.uid, Status::NotOwner},
  };
  for (const auto& c : cases) {
    const int fd = ::open(file.c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    ASSERT_GE(self, 0);
    const holdd::FileFacts f =
        holdd::Inspect(fd, ::getpid(), self, holdd::Clock::now() + holdd::kJudgementBudget);
    ::close(self);
    ::close(fd);
    ASSERT_TRUE(f.ok) << c.what;
    EXPECT_EQ(f.owner, owner.uid) << c.what;
    EXPECT_EQ(holdd::Judge(f, c.client).status, c.status) << c.what;
  }
}

// A judgement stops searching the client's mount table at its deadline and
// is refused as such; within the budget the same file is placed and held.
TEST(HolddValues, AMountTableNotSearchedInTimeIsRefusedAsOutOfTime) {
  testsupport::TempDir dir;
  const auto file = dir.Write("mine", "x");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  ASSERT_GE(self, 0);
  const auto now = holdd::Clock::now();
  const holdd::FileFacts late = holdd::Inspect(fd, ::getpid(), self, now - std::chrono::milliseconds(1));
  const holdd::FileFacts inTime = holdd::Inspect(fd, ::getpid(), self, now + holdd::kJudgementBudget);
  ::close(self);
  ::close(fd);
  EXPECT_TRUE(late.outOfTime);
  EXPECT_FALSE(late.placed);
  EXPECT_FALSE(late.ok) << "nothing asked of the file system of a mount not placed";
  const holdd::Verdict v = holdd::Judge(late, ::getuid());
  EXPECT_EQ(v.status, Status::OutOfTime);
  EXPECT_EQ(v.reason, "cannot tell its file system in time");
  EXPECT_FALSE(inTime.outOfTime);
  EXPECT_TRUE(inTime.placed) << inTime.fsType;
  EXPECT_EQ(holdd::Judge(inTime, ::getuid()).status, Status::Ok) << inTime.fsType;
}

}  // namespace
