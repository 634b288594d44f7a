// The message format and the policy, without a socket or a kernel.
#include "holdproto/protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "holdd/policy.h"

namespace {

using holdproto::Status;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// A request is exactly eight bytes. Byte 0 is the version and must be 1. Byte 1 is the op and must
// be 1 (hold) or 2 (release). Byte 3 must be zero. One byte more or less is refused.
TEST(HolddMessages, RequestsOfOtherShapesAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"hold", Bytes({1, 1, 0, 0, 7, 0, 0, 0}), true},
      {"release", Bytes({1, 2, 0, 0, 7, 0, 0, 0}), true},
      {"empty", "", false},
      {"short", Bytes({1, 1, 0, 0, 7, 0, 0}), false},
      {"long", Bytes({1, 1, 0, 0, 7, 0, 0, 0, 0}), false},
      {"version 0", Bytes({0, 1, 0, 0, 7, 0, 0, 0}), false},
      {"version 2", Bytes({2, 1, 0, 0, 7, 0, 0, 0}), false},
      {"op 0", Bytes({1, 0, 0, 0, 7, 0, 0, 0}), false},
      {"op 3", Bytes({1, 3, 0, 0, 7, 0, 0, 0}), false},
      {"reserved set", Bytes({1, 1, 0, 1, 7, 0, 0, 0}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(holdproto::ParseRequest(c.bytes.data(), c.bytes.size()).has_value(), c.ok) << c.what;
}

TEST(HolddMessages, RequestsAndAnswersRoundTrip) {
  // 0xdeadbeef sets the top bit, so a sequence number that was cut short or sign-extended would
  // not come back equal.
  const std::string r = holdproto::EncodeRequest({holdproto::Op::Release, 0xdeadbeef});
  const auto parsed = holdproto::ParseRequest(r.data(), r.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->op, holdproto::Op::Release);
  EXPECT_EQ(parsed->seq, 0xdeadbeefu);

  // The 500-byte reason is cut while encoding, so the answer fills kMaxAnswer exactly and
  // kMaxReason of the x's come back.
  const std::string a =
      holdproto::EncodeAnswer({holdproto::Op::Hold, Status::NotOwner, 42, std::string(500, 'x')});
  EXPECT_EQ(a.size(), holdproto::kMaxAnswer) << "the reason is cut to fit";
  const auto back = holdproto::ParseAnswer(a.data(), a.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, Status::NotOwner);
  EXPECT_EQ(back->seq, 42u);
  EXPECT_EQ(back->reason, std::string(holdproto::kMaxReason, 'x'));
}

TEST(HolddMessages, AnswersTheClientCannotTrustAreRefused) {
  std::string unknownStatus = holdproto::EncodeAnswer({holdproto::Op::Hold, Status::Ok, 1, {}});
  // Byte 2 of an encoded answer carries the status; 99 is outside the enum, so the answer must be
  // refused.
  unknownStatus[2] = 99;
  const std::string tooLong(holdproto::kMaxAnswer + 1, '\1');
  for (const std::string& a : {std::string(3, '\1'), unknownStatus, tooLong})
    EXPECT_FALSE(holdproto::ParseAnswer(a.data(), a.size()));
  // Each control character in a reason becomes "?" on parsing: newline and escape in "a\nb\x1b"
  // give "a?b?".
  const std::string control = holdproto::EncodeAnswer({holdproto::Op::Hold, Status::NotOwner, 1, "a\nb\x1b"});
  EXPECT_EQ(holdproto::ParseAnswer(control.data(), control.size())->reason, "a?b?") << "shown to a user";
}

// Unlike On in the mounts test, ok is always true here, so the type reaches Judge unchanged.
// fuse.bindfs then yields RemoteFileSystem, where On, which gives it a false ok, yields
// FileSystemNotHeld.
holdd::FileFacts Facts(int flags, mode_t mode, uid_t owner, const char* type = "ext4") {
  holdd::FileFacts f;
  f.flags = flags;
  f.described = true;
  f.placed = true;
  f.fsType = type;
  f.mode = mode;
  f.owner = owner;
  f.ok = true;
  return f;
}

// A read-only file is held only for its owner or for client 0. Another user's file passes if it
// was opened O_RDWR. Write-only and O_PATH descriptors are NotReadable. Default FileFacts count as
// not inspected and give Failed.
TEST(HolddPolicy, OnlyWhatTheClientCouldOverwriteOrOwns) {
  constexpr uid_t kUser = 1000, kOther = 1001;
  struct Case {
    const char* what;
    holdd::FileFacts facts;
    uid_t client;
    Status status;
  } cases[] = {
      {"own file, read-only", Facts(O_RDONLY, S_IFREG | 0600, kUser), kUser, Status::Ok},
      {"another's file, read-only", Facts(O_RDONLY, S_IFREG | 0644, kOther), kUser, Status::NotOwner},
      {"another's file, open for writing too", Facts(O_RDWR, S_IFREG | 0666, kOther), kUser, Status::Ok},
      {"root client, anyone's file", Facts(O_RDONLY, S_IFREG | 0600, kOther), 0, Status::Ok},
      {"own file, write-only", Facts(O_WRONLY, S_IFREG | 0600, kUser), kUser, Status::NotReadable},
      {"O_PATH", Facts(O_PATH, S_IFREG | 0600, kUser), kUser, Status::NotReadable},
      {"folder", Facts(O_RDONLY, S_IFDIR | 0700, kUser), kUser, Status::NotRegular},
      {"FIFO", Facts(O_RDONLY, S_IFIFO | 0600, kUser), kUser, Status::NotRegular},
      {"device", Facts(O_RDONLY, S_IFCHR | 0666, 0), 0, Status::NotRegular},
      {"FUSE", Facts(O_RDONLY, S_IFREG | 0600, kUser, "fuse.bindfs"), kUser, Status::RemoteFileSystem},
      {"NFS", Facts(O_RDONLY, S_IFREG | 0600, 0, "nfs4"), 0, Status::RemoteFileSystem},
      {"CIFS", Facts(O_RDONLY, S_IFREG | 0600, 0, "cifs"), 0, Status::RemoteFileSystem},
      {"not inspected", holdd::FileFacts{}, 0, Status::Failed},
  };
  for (const auto& c : cases) {
    const holdd::Verdict v = holdd::Judge(c.facts, c.client);
    EXPECT_EQ(v.status, c.status) << c.what;
    // Ok carries an empty reason and every refusal a non-empty one.
    EXPECT_EQ(v.reason.empty(), c.status == Status::Ok) << c.what << ": a refusal says why";
  }
}

}  // namespace
