// Rules of the emulated Win32 file functions that each bit of a share mode
// or of an access right decides on its own: the delete weighs the delete
// share alone, a read needs FILE_READ_DATA, a truncating open needs write
// access even where there is nothing to cut.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file_open.h"
#include "platform/safe_delete.h"
#include "platform/win32_file_api.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace platform::win32api;

namespace {

// Same helper as in the other POSIX file test: a handle above zero is success.
HANDLE Open(const fs::path& p, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
  return CreateFileW(p.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, 0);
}

// Each share mode runs twice: once through DeleteDetectedFile with the identity read from the held
// handle, and once through DeleteFileW. Both delete only when the held share includes
// FILE_SHARE_DELETE. For example, read and write shared without delete keeps the file, while
// delete shared alone lets it go.
TEST(WinFileRules, OnlyTheDeleteShareLetsTheFileGo) {
  struct Case {
    const char* what;
    DWORD share;
    bool deleted;
  } cases[] = {
      {"read and write shared, not delete", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {"read and delete shared, not write", FILE_SHARE_READ | FILE_SHARE_DELETE, true},
      {"delete shared alone", FILE_SHARE_DELETE, true},
      {"nothing shared", 0, false},
  };
  for (const bool detected : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (detected ? ", delete of the detected file" : ", DeleteFileW"));
      // A fresh folder for each round, since a successful delete removes the file.
      testsupport::TempDir dir;
      const fs::path file = dir.Write("v.exe", "MZ");
      const HANDLE h = Open(file, FILE_READ_DATA, c.share);
      ASSERT_GT(h, 0);
      if (detected)
        platform::DeleteDetectedFile({file, platform::IdentifyHandle(h).identity});
      else
        DeleteFileW(file.c_str());
      EXPECT_EQ(fs::exists(file), !c.deleted);
      CloseHandle(h);
    }
  }
}

// FILE_EXECUTE alone or FILE_WRITE_DATA alone still opens but reads nothing. GENERIC_READ reads
// because it grants FILE_READ_DATA. A reading handle gets all five bytes.
TEST(WinFileRules, OnlyFileReadDataReads) {
  testsupport::TempDir dir;
  const fs::path file = dir.Write("f.bin", "bytes");
  struct Case {
    const char* what;
    DWORD access;
    bool reads;
  } cases[] = {
      {"FILE_READ_DATA", FILE_READ_DATA, true},
      {"GENERIC_READ", GENERIC_READ, true},
      {"FILE_EXECUTE alone", FILE_EXECUTE, false},
      {"FILE_WRITE_DATA alone", FILE_WRITE_DATA, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HANDLE h = Open(file, c.access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_GT(h, 0);
    char b[8];
    DWORD got = 99;
    EXPECT_EQ(ReadFile(h, b, sizeof b, &got, nullptr) != 0, c.reads);
    EXPECT_EQ(got, c.reads ? 5u : 0u);
    CloseHandle(h);
  }
}

TEST(WinFileRules, TruncatingNeedsWriteAccessEvenForAnEmptyFile) {
  testsupport::TempDir dir;
  // Each file is named from its size, t0 or t5, so the two rounds never share a file.
  for (const std::string bytes : {"", "bytes"}) {
    SCOPED_TRACE(bytes.empty() ? "empty" : "not empty");
    const fs::path file = dir.Write("t" + std::to_string(bytes.size()), bytes);
    // Read access alone refuses TRUNCATE_EXISTING, and the size check after it shows nothing was
    // cut.
    EXPECT_LE(Open(file, FILE_READ_DATA, FILE_SHARE_READ, TRUNCATE_EXISTING), 0);
    EXPECT_EQ(fs::file_size(file), bytes.size());
    const HANDLE h = Open(file, FILE_WRITE_DATA, FILE_SHARE_READ, TRUNCATE_EXISTING);
    EXPECT_GT(h, 0);
    if (h > 0) CloseHandle(h);
    EXPECT_EQ(fs::file_size(file), 0u);
  }
}

}  // namespace
