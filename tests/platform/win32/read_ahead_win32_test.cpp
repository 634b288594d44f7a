// The Windows readers: the kernel's share modes, names that are no plain
// file, a name that leads elsewhere by the turn, and a reader that outlives
// the listing's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/filesystem.h"
#include "platform/read_ahead.h"
#include "support/read_ahead_fixture.h"
#include "support/tempdir.h"
#include "support/window_plan.h"

// After the layer's own names, which the system's macros would replace.
#include <windows.h>

namespace {

using platform::FileRead;
using Outcome = FileRead::Outcome;
using testsupport::Plan;
using ReadAheadTest = testsupport::ReadAheadTest;

TEST_F(ReadAheadTest, WindowsReadersOpenOnlyWhatEveryOpenOfTheFileAdmits) {
  Limits(8, 2, 4, 60000);
  testsupport::TempDir dir;
  dir.Write("plain", std::string(300, 'p'));
  const auto locked = dir.Write("locked", std::string(300, 'l'));
  std::filesystem::create_directory(dir.path() / "sub");
  // Another program's open that lets others write and delete, not read.
  const HANDLE other = ::CreateFileW(locked.c_str(), GENERIC_READ, FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);

  auto fso = platform::CreateNativeFileSystemObject();
  const auto folder = fso->GetFolder(dir.path());
  // Names as a listing made before they changed would give them.
  platform::FileList files(dir.path().native() + L"\\");
  const struct {
    const wchar_t* name;
    Outcome outcome;
    int error;  // 0: any
  } cases[] = {
      {L"locked", Outcome::kFailed, ERROR_SHARING_VIOLATION},
      {L"sub", Outcome::kFailed, 0},
      {L"gone", Outcome::kFailed, ERROR_FILE_NOT_FOUND},
      {L"plain", Outcome::kRead, 0},
  };
  for (const auto& c : cases) files.Add(c.name);
  const auto ahead = platform::ReadAhead::Start(*folder, files, Plan());
  ASSERT_NE(ahead, nullptr);
  FileRead read;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::filesystem::path(c.name).string());
    ASSERT_TRUE(ahead->Next(read));
    EXPECT_EQ(read.outcome, c.outcome);
    if (c.error != 0) {
      EXPECT_EQ(read.error, c.error);
    }
  }
  EXPECT_EQ(read.a, testsupport::Expected(std::string(300, 'p'), 0));
  ::CloseHandle(other);

  // The plain file's name now leads to another file, then to a folder.
  EXPECT_TRUE(ahead->Current(read));
  std::filesystem::rename(locked, dir.path() / "plain");
  EXPECT_FALSE(ahead->Current(read));
  std::filesystem::remove(dir.path() / "plain");
  std::filesystem::create_directory(dir.path() / "plain");
  EXPECT_FALSE(ahead->Current(read));
}

// A symbolic link (a reparse point) in a listed file's place is not read,
// nor is the file it leads to; where the system makes no link, the case is
// skipped.
TEST_F(ReadAheadTest, WindowsReadersReadNoReparsePoint) {
  Limits(8, 2, 4, 60000);
  testsupport::TempDir dir;
  testsupport::TempDir outside;
  const auto target = outside.Write("target", std::string(300, 't'));
  std::error_code ec;
  std::filesystem::create_symlink(target, dir.path() / "link", ec);
  const DWORD attributes = ::GetFileAttributesW((dir.path() / "link").c_str());
  if (ec || attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "this system makes no symbolic link here: " << ec.message();
  auto fso = platform::CreateNativeFileSystemObject();
  const auto folder = fso->GetFolder(dir.path());
  platform::FileList files(dir.path().native() + L"\\");
  files.Add(L"link");
  const auto ahead = platform::ReadAhead::Start(*folder, files, Plan());
  ASSERT_NE(ahead, nullptr);
  FileRead read;
  ASSERT_TRUE(ahead->Next(read));
  EXPECT_NE(read.outcome, Outcome::kRead);
  EXPECT_NE(read.a, testsupport::Expected(std::string(300, 't'), 0));
}

// The readers hold a copy of the folder's handle: the listing's own may be
// closed (the walk went on) while its files are still being read.
TEST_F(ReadAheadTest, WindowsReadersOutliveTheFoldersHandle) {
  Limits(4, 1, 4, 60000);
  testsupport::TempDir dir;
  for (int i = 0; i < 20; ++i)
    dir.Write("f" + std::to_string(i), std::string(10, static_cast<char>('a' + i)));
  auto fso = platform::CreateNativeFileSystemObject();
  auto folder = fso->GetFolder(dir.path());
  const platform::FileList files = folder->ListFiles();
  const auto ahead = platform::ReadAhead::Start(*folder, files, Plan());
  ASSERT_NE(ahead, nullptr);
  folder.reset();
  FileRead read;
  std::size_t n = 0;
  while (ahead->Next(read)) {
    ++n;
    EXPECT_EQ(read.outcome, Outcome::kRead)
        << std::filesystem::path(read.name).string() << ", error " << read.error;
    EXPECT_EQ(read.length, 10);
  }
  EXPECT_EQ(n, 20u);
}

}  // namespace
