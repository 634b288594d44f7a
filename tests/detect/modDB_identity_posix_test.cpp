// A hit on a path other than the one fingerprinted last (a caller that
// checks a file without fingerprinting it) holds and records that path's own
// file, never the fingerprinted one's identity.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "contain/modLock.h"
#include "detect/modDB.h"
#include "detect/modMei.h"
#include "platform/memory_window.h"
#include "support/tempdir.h"

namespace {

const std::string kBD = "BD0079914R102910492019018";

TEST(DetectionIdentity, AHitOnAnotherPathHoldsAndRecordsThatFile) {
  testsupport::TempDir dir;
  platform::MemoryWindow window;
  modDB::Reset();
  modLock::Reset();
  modDB::LoadSignatures(dir.Write("Signature/main.db", "signatures\r\n" + kBD + ":Test.Other\r\n"));
  const auto fingerprinted = dir.Write("a.exe", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A");
  const auto other = dir.Write("b.exe", "another file");
  const modMei::Fingerprinted read = modMei::ComputeFingerprint(fingerprinted, 202, window.Text1());
  ASSERT_EQ(window.slot.text, kBD);
  ASSERT_TRUE(read.file.identity.known);

  EXPECT_TRUE(modDB::CheckFile(window, other, &read));
  EXPECT_EQ(modLock::state().LockedCount, 1) << "the other path's file is held";
  ASSERT_EQ(window.list.rows.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  const platform::DetectedFile& row = window.list.rows[0].file;
  EXPECT_EQ(row.path, other);
  EXPECT_EQ(row.identity, (platform::FileIdentity{st.st_dev, st.st_ino, true}));

  modLock::UnlockAll();
  modLock::Reset();
  modDB::Reset();
}

}  // namespace
