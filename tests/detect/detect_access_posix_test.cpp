/*
 * Runs as an unprivileged user in a child process. It checks that files readable only by root make
 * LoadSignatures and Fingerprint throw platform::Failure and leave the signature table empty. Each
 * outcome that should not happen adds a phrase to the child's output.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "detect/modDB.h"
#include "detect/modMei.h"
#include "platform/failure.h"
#include "support/as_nobody_posix.h"
#include "support/tempdir.h"

namespace {

TEST(DetectAccess, UnreadableFilesFailTheLoadAndTheFingerprint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto db = dir.Write("main.db", "h\r\nAA:x\r\n");
  const auto file = dir.Write("file", std::string(100, '\x01'));
  ::chmod(db.c_str(), 0600);
  ::chmod(file.c_str(), 0600);

  const testsupport::ChildRun run = testsupport::RunAsNobody([&] {
    std::string wrong;
    try {
      modDB::LoadSignatures(db);
      wrong += "the load went through; ";
    } catch (const platform::Failure&) {
    }
    if (modDB::state().table.SigCount != 0) wrong += "the table is not empty; ";
    try {
      modMei::Fingerprint(file, modMei::kWindow);
      wrong += "the fingerprint went through";
    } catch (const platform::Failure&) {
    }
    return wrong;
  });
  // An empty output means both calls failed as expected.
  if (!run.ran) GTEST_SKIP() << run.skip;
  EXPECT_FALSE(run.died || run.threw) << run.output;
  EXPECT_EQ(run.output, "");
}

}  // namespace
