#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "detect/modDB.h"
#include "detect/modMei.h"
#include "platform/failure.h"
#include "support/tempdir.h"

namespace {

// Runs `body` as the unprivileged user 65534; its exit status comes back.
int AsNobody(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    const gid_t none[] = {65534};
    if (::setgroups(1, none) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DetectAccess, UnreadableFilesFailTheLoadAndTheFingerprint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto db = dir.Write("main.db", "h\r\nAA:x\r\n");
  const auto file = dir.Write("file", std::string(100, '\x01'));
  ::chmod(db.c_str(), 0600);
  ::chmod(file.c_str(), 0600);

  const int status = AsNobody([&] {
    try {
      modDB::LoadSignatures(db);
      return 1;
    } catch (const platform::Failure&) {
    }
    if (modDB::state().table.SigCount != 0) return 2;
    try {
      modMei::Fingerprint(file, modMei::kWindow);
      return 3;
    } catch (const platform::Failure&) {
    }
    return 0;
  });
  ASSERT_NE(status, 99) << "could not become user 65534";
  EXPECT_EQ(status, 0);
}

}  // namespace
