/*
 * Checks modFile::DeleteVirusFile in two forms. By path, it removes a file whatever its permission
 * bits, and it neither throws nor removes anything for missing, empty, directory or NUL-bearing
 * paths. Given a platform::DetectedFile, it deletes only when the identity recorded at detection
 * is known and still matches the file at that path. A file held through modLock::LockFile is still
 * deleted; the lock's handle stays open and readable until modLock::UnlockAll, and after that the
 * file is gone on every platform.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "contain/modLock.h"
#include "detect/modFile.h"
#include "platform/fileinfo.h"
#include "support/modules.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

class DeleteVirusFile : public testsupport::ModulesTest {
 protected:
  testsupport::TempDir dir;
};

TEST_F(DeleteVirusFile, RemovesPlainReadOnlyAndHiddenFiles) {
  struct Case {
    const char* name;
    fs::perms perms;
  } cases[] = {
      {"plain.exe", fs::perms::owner_read | fs::perms::owner_write},
      {"readonly.exe", fs::perms::owner_read | fs::perms::group_read},
      {".hidden.exe", fs::perms::owner_read},
      {"none.exe", fs::perms::none},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.Write(c.name, "MZ");
    fs::permissions(p, c.perms);
    modFile::DeleteVirusFile(p);
    // symlink_status checks the directory entry itself, not a target it might point to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << c.name;
  }
}

TEST_F(DeleteVirusFile, MissingOrOddPathsDoNothing) {
  const fs::path keep = dir.Write("keep", "x");
  // This path is keep's name, a NUL character and tail; it must not delete keep even though the
  // part before the NUL names it.
  const fs::path::string_type nul = keep.native() + fs::path::string_type(1, 0) + fs::path("tail").native();
  for (const fs::path& p :
       {dir.path() / "missing", dir.path() / "no" / "folder" / "f", fs::path(), fs::path(nul), dir.path()})
    EXPECT_NO_THROW(modFile::DeleteVirusFile(p)) << p;
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_TRUE(fs::exists(dir.path()));
}

// A held file's name goes at once on Linux; Windows keeps a file marked for
// deletion visible until its last handle closes.
void ExpectGoneAtOnceWhereNamesGoAtOnce(const fs::path& p) {
#ifndef _WIN32
  EXPECT_FALSE(fs::exists(p));
#else
  static_cast<void>(p);
#endif
}

TEST_F(DeleteVirusFile, HeldFileIsDeletedAndItsHandleStaysUntilUnlockAll) {
  const fs::path p = dir.Write("held.exe", "MZ");
  ASSERT_TRUE(modLock::LockFile(p));
  modFile::DeleteVirusFile(p);
  ExpectGoneAtOnceWhereNamesGoAtOnce(p);
  EXPECT_EQ(modLock::state().LockedCount, 1);
  clsFile f;
  // After the delete, the held handle still reports the file's 2 bytes.
  EXPECT_EQ(f.VbFileLen(modLock::state().LockedHandles[0]), 2) << "the handle is still open";
  modLock::UnlockAll();
  EXPECT_EQ(modLock::state().LockedCount, 0);
  EXPECT_FALSE(fs::exists(p)) << "gone at the latest once released";
}

TEST_F(DeleteVirusFile, DetectedFileGoesOnlyWhileItIsTheSameFile) {
  struct Case {
    const char* what;
    bool knownIdentity;
    bool replaceAfterDetection;
    bool deleted;
  } cases[] = {
      {"same file", true, false, true},
      {"unknown identity", false, false, false},
      {"another file under the same name", true, true, false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.Write("v.exe", "MZ");
    platform::DetectedFile detected{p,
                                    c.knownIdentity ? platform::IdentifyFile(p) : platform::FileIdentity{}};
    ASSERT_EQ(detected.identity.known, c.knownIdentity);
    if (c.replaceAfterDetection) {
      const fs::path other = dir.Write("other.exe", "innocent");
      // Renaming over p puts a different file under the detected name, so the stored identity no
      // longer matches.
      fs::rename(other, p);
    }
    modFile::DeleteVirusFile(detected);
    EXPECT_EQ(!fs::exists(p), c.deleted) << c.what;
    // Each case writes v.exe again, so the file a case kept is removed here.
    fs::remove(p);
  }
}

TEST_F(DeleteVirusFile, HeldDetectedFileIsDeleted) {
  const fs::path p = dir.Write("held.exe", "MZ");
  const platform::DetectedFile detected{p, platform::IdentifyFile(p)};
  ASSERT_TRUE(modLock::LockFile(p));
  modFile::DeleteVirusFile(detected);
  ExpectGoneAtOnceWhereNamesGoAtOnce(p);
  EXPECT_EQ(modLock::state().LockedCount, 1);
  modLock::UnlockAll();
  EXPECT_FALSE(fs::exists(p)) << "gone at the latest once released";
}

}  // namespace
