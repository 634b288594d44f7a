// The real Win32 file layer: share modes, the safe delete, and what the
// backend's small helpers give.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "contain/modLock.h"
#include "platform/codepage.h"
#include "platform/failure.h"
#include "platform/file_open.h"
#include "platform/fileinfo.h"
#include "platform/filesystem.h"
#include "platform/location.h"
#include "platform/safe_delete.h"
#include "platform/win32/ui/native_window.h"
#include "platform/win32_file_api.h"
#include "support/modules.h"
#include "support/tempdir.h"

namespace {

namespace w = platform::win32api;
namespace fs = std::filesystem;

constexpr w::DWORD kRead = 0x120001, kWrite = 0x120002;
constexpr w::DWORD kShareAll = 7, kHoldShare = 6;  // the lock's share mode: write and delete

w::HANDLE Open(const fs::path& p, w::DWORD access, w::DWORD share, w::DWORD disposition = w::OPEN_EXISTING) {
  return w::CreateFileW(p.c_str(), access, share, nullptr, disposition, w::FILE_ATTRIBUTE_NORMAL, 0);
}

class Win32Files : public testsupport::ModulesTest {
 protected:
  testsupport::TempDir dir;
};

TEST_F(Win32Files, HeldFileRefusesReadersAdmitsWritersAndDeletion) {
  const auto path = dir.Write("held.bin", "0123456789");
  const w::HANDLE hold = Open(path, kRead, kHoldShare);
  ASSERT_GT(hold, 0);
  struct Case {
    const char* what;
    w::DWORD access, share;
    bool admitted;
  } cases[] = {
      {"second reader", kRead, kShareAll, false},
      {"reader and writer", 0x120003, kShareAll, false},
      {"writer", kWrite, kShareAll, true},
      {"writer that shares no reading", kWrite, kHoldShare, false},  // the hold reads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const w::HANDLE h = Open(path, c.access, c.share);
    EXPECT_EQ(h > 0, c.admitted);
    if (h > 0) {
      EXPECT_NE(w::CloseHandle(h), 0);
    }
  }
  EXPECT_NE(w::DeleteFileW(path.c_str()), 0);
  EXPECT_NE(w::CloseHandle(hold), 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(w::CloseHandle(hold), 0);  // closed handles fail
}

TEST_F(Win32Files, LockTableHoldsThroughTheRealShareModes) {
  const auto path = dir.Write("locked.bin", "abc");
  ASSERT_TRUE(modLock::LockFile(path));
  EXPECT_FALSE(modLock::LockFile(path));  // one file never takes two slots
  EXPECT_LE(Open(path, kRead, kShareAll), 0);
  modLock::UnlockAll();
  const w::HANDLE h = Open(path, kRead, kShareAll);
  EXPECT_GT(h, 0);
  w::CloseHandle(h);
}

TEST_F(Win32Files, SizesAndReadsThroughTheHandle) {
  const auto path = dir.Write("ten.bin", "0123456789");
  const w::HANDLE h = Open(path, kRead, kShareAll);
  ASSERT_GT(h, 0);
  w::DWORD high = 0;
  EXPECT_EQ(w::GetFileSize(h, &high), 10u);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(w::SetFilePointer(h, 7, nullptr, w::FILE_BEGIN), 7u);
  char buf[8] = {};
  w::DWORD got = 0;
  EXPECT_NE(w::ReadFile(h, buf, 8, &got, nullptr), 0);
  EXPECT_EQ(std::string(buf, got), "789");
  w::CloseHandle(h);
  EXPECT_EQ(w::GetFileSize(h, &high), w::INVALID_FILE_SIZE);
}

TEST_F(Win32Files, DeleteOnlyTheDetectedFile) {
  const auto path = dir.Write("a/x.exe", "virus");
  const auto identity = platform::IdentifyFile(path);
  ASSERT_TRUE(identity.known);
  // Another file of the same name in the detected file's place survives;
  // the detected file, renamed in its folder, is found there and goes.
  fs::rename(path, dir.path() / "a" / "moved.exe");
  dir.Write("a/x.exe", "innocent");
  dir.Write("a/beside.exe", "beside");
  platform::DeleteDetectedFile({path, identity});
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "moved.exe"));
  EXPECT_TRUE(fs::exists(dir.path() / "a" / "beside.exe"));
  // Moved to another folder, it is not looked for there.
  const auto away = dir.Write("a/away.exe", "virus");
  const auto awayIdentity = platform::IdentifyFile(away);
  fs::create_directories(dir.path() / "elsewhere");
  fs::rename(away, dir.path() / "elsewhere" / "away.exe");
  platform::DeleteDetectedFile({away, awayIdentity});
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "away.exe"));
  // The detected file itself goes, read-only or not.
  const auto ro = dir.Write("b/ro.exe", "virus");
  w::SetFileAttributesW(ro.c_str(), 0x1 | 0x2);  // read-only, hidden
  platform::DeleteDetectedFile({ro, platform::IdentifyFile(ro)});
  EXPECT_FALSE(fs::exists(ro));
  // Unknown identities and missing paths delete nothing and report nothing.
  const auto kept = dir.Write("c/kept.exe", "x");
  platform::DeleteDetectedFile({kept, {}});
  platform::DeleteDetectedFile({dir.path() / "none" / "x.exe", platform::IdentifyFile(kept)});
  EXPECT_TRUE(fs::exists(kept));
}

// A file of a walked folder opens through that folder's handle and carries
// the folder's identity and the walk's top; the row's folder identity then
// stops a delete in a folder swapped into its place.
TEST_F(Win32Files, WalkedFolderOpensCarryTheFolderAndGuardTheDelete) {
  const auto top = dir.path() / "top";
  const auto file = dir.Write("top/sub/v.exe", "virus");
  platform::DetectedFile detected;
  {
    const auto folder = platform::CreateNativeFileSystemObject()->GetFolder(top);
    const auto sub = folder->SubFolder(top / "sub");
    ASSERT_TRUE(sub);
    const w::HANDLE h = platform::OpenFileAt({sub.get(), nullptr}, file.c_str(), kRead, kShareAll);
    ASSERT_GT(h, 0);
    detected = platform::IdentifyHandle(h);
    w::CloseHandle(h);
  }
  ASSERT_TRUE(detected.identity.known);
  ASSERT_TRUE(detected.folder.known);
  EXPECT_EQ(detected.identity, platform::IdentifyFile(file));
  EXPECT_EQ(detected.top, top);
  detected.path = file;

  // Under a required identity only that file opens.
  const auto other = dir.Write("top/other.exe", "other");
  {
    const platform::FileAt at{nullptr, &detected.identity};
    EXPECT_LE(platform::OpenFileAt(at, other.c_str(), kRead, kHoldShare), 0);
    const w::HANDLE h = platform::OpenFileAt(at, file.c_str(), kRead, kHoldShare);
    EXPECT_GT(h, 0);
    w::CloseHandle(h);
  }

  // Another folder renamed into the detected one's place: nothing goes.
  fs::rename(top / "sub", dir.path() / "moved");
  fs::create_directories(top / "sub");
  fs::rename(dir.path() / "moved" / "v.exe", top / "sub" / "v.exe");
  platform::DeleteDetectedFile(detected);
  EXPECT_TRUE(fs::exists(top / "sub" / "v.exe"));
  // In its own folder it goes.
  fs::rename(top / "sub" / "v.exe", dir.path() / "moved" / "v.exe");
  fs::remove(top / "sub");
  fs::rename(dir.path() / "moved", top / "sub");
  platform::DeleteDetectedFile(detected);
  EXPECT_FALSE(fs::exists(file));
}

TEST(Win32Location, FiveReplacementsAndEveryEscape) {
  struct Case {
    const char* location;
    const wchar_t* path;
  } cases[] = {
      {"file:///D:/Photos%20%5B2012%5D/Trip", L"D:\\Photos [2012]\\Trip"},
      {"file:///C:/a%23b/%25", L"C:\\a#b\\%"},
      {"file:///C:/%2541", L"C:\\%41"},  // decoded once
      {"file:///C:/caf%C3%A9", L"C:\\caf\u00E9"},
      {"file:///C:/bad%G1%4", L"C:\\bad%G1%4"},
      {"file://server/share", L"file:\\\\server\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::LocationToPath(c.location), c.path) << c.location;
}

// Names are UTF-16 here: a pair is one character, a lone surrogate (which a
// name may hold) its own escape, and what would hide or reorder the name an
// escape too. The separator is the path's own, never doubled.
TEST(Win32CodePage, DisplayPathEscapesWhatWouldHideOrReorderTheName) {
  std::wstring lone = L"C:\\d\\x";
  lone.push_back(static_cast<wchar_t>(0xD800));
  const struct {
    std::wstring path;
    const char* shown;
  } cases[] = {
      {L"C:\\d\\invoice\u202Efdp.exe", "C:\\d\\invoice\\u202Efdp.exe"},
      {L"C:\\d\\a\nb\u200Bc", "C:\\d\\a\\u000Ab\\u200Bc"},
      {L"C:\\d\\\U0001F600", "C:\\d\\\xF0\x9F\x98\x80"},
      {lone, "C:\\d\\x\\uD800"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::PathToDisplay(c.path), c.shown) << c.shown;
}

TEST(Win32Runtime, ArgumentStringDropsTheProgramAndItsBlanks) {
  struct Case {
    const wchar_t* commandLine;
    const char* arguments;
  } cases[] = {
      {L"velmorix.exe /S", "/S"}, {L"\"C:\\Program Files\\v.exe\"   /s more", "/s more"},
      {L"\"C:\\v.exe\"/S", "/S"}, {L"v.exe", ""},
      {L"v.exe \t x ", "x "},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::win32ui::ArgumentString(c.commandLine), c.arguments);
}

TEST_F(Win32Files, ListingGivesRegularFilesAndRealFoldersOnly) {
  dir.Write("top/one.txt", "1");
  dir.Write("top/sub/two.txt", "2");
  auto fso = platform::CreateNativeFileSystemObject();
  auto folder = fso->GetFolder(dir.path() / "top");
  const auto files = folder->Files();
  const auto subs = folder->SubFolders();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "one.txt");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].filename(), "sub");
  EXPECT_THROW(fso->GetFolder(dir.path() / "top" / "one.txt"), platform::Failure);
  EXPECT_THROW(fso->GetFolder(dir.path() / "missing"), platform::Failure);
  EXPECT_EQ(platform::FileLen(dir.path() / "top" / "one.txt"), 1);
}

}  // namespace
