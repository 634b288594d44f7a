/*
 * Tests the Win32 file functions as emulated on POSIX: handle lifetimes, the share-mode rule
 * between two opens of one file, creation dispositions, sizes split into two 32-bit parts, the
 * file pointer with reads, and delete sharing. Each test gets a fresh temporary folder holding the
 * ten-byte file f.bin, so a size of 10 in the tables is its content "0123456789". Most opens go
 * through the local Open helper, which calls CreateFileW with OPEN_EXISTING by default. Later
 * tests open through platform::OpenFileAt with a folder from the native file system object. They
 * check that a walked folder opens only regular files, that DescribeHandle reports the length seen
 * at open with the walk's folder and top, and that a required identity refuses any other file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/file_open.h"
#include "platform/filesystem.h"
#include "platform/share_rule.h"
#include "platform/win32_file_api.h"
#include "support/opens_posix.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace platform::win32api;

namespace {

// Each mask carries SYNCHRONIZE and READ_CONTROL besides one data right, so the sharing cases turn
// on FILE_READ_DATA or FILE_WRITE_DATA alone.
constexpr DWORD kRead = SYNCHRONIZE | READ_CONTROL | FILE_READ_DATA;
constexpr DWORD kWrite = SYNCHRONIZE | READ_CONTROL | FILE_WRITE_DATA;

// No security attributes and no template; the tests read a handle above zero as success and zero
// or less as a refused open.
HANDLE Open(const fs::path& p, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
  return CreateFileW(p.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, 0);
}

class WinFile : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  // Built after dir because members are initialised in declaration order; every test starts from
  // the same ten bytes.
  fs::path file = dir.Write("f.bin", "0123456789");
};

TEST_F(WinFile, HandlesArePositiveDistinctAndDieWhenClosed) {
  std::set<HANDLE> seen;
  for (int i = 0; i < 5; ++i) {
    const HANDLE h = Open(file, kRead, kShareAll);
    ASSERT_GT(h, 0);
    // insert(...).second is false on a repeat, so this proves no two live handles share a number.
    EXPECT_TRUE(seen.insert(h).second);
  }
  for (HANDLE h : seen) EXPECT_NE(CloseHandle(h), 0);
  for (HANDLE h : seen) {
    EXPECT_EQ(CloseHandle(h), 0) << "closed twice";
    // The 7 is a marker: a dead handle must return INVALID_FILE_SIZE without writing the high
    // part.
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(h, &high), INVALID_FILE_SIZE);
    EXPECT_EQ(high, 7u);
  }
  // Zero, minus one and a number no open gave all fail to close.
  for (HANDLE bogus : {0, -1, 12345678}) EXPECT_EQ(CloseHandle(bogus), 0) << bogus;
}

// The Win32 sharing rule, both ways round, on one file.
TEST_F(WinFile, SharingRule) {
  // Each row opens the file twice and admitted says whether the second open succeeds while the
  // first is still held. The rule runs both ways: the new access against the held share, and the
  // held access against the new share.
  struct Case {
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool admitted;
  } cases[] = {
      {kRead, FILE_SHARE_WRITE | FILE_SHARE_DELETE, kRead, kShareAll, false},  // held: no second reader
      {kRead, FILE_SHARE_WRITE | FILE_SHARE_DELETE, kWrite, kShareAll, true},  // held: writers pass
      {kRead, FILE_SHARE_WRITE | FILE_SHARE_DELETE, DELETE, kShareAll, true},  // held: deleters pass
      {kRead, FILE_SHARE_READ, kWrite, kShareAll, false},
      {kRead, FILE_SHARE_READ, DELETE, kShareAll, false},
      {kRead, kShareAll, kRead, FILE_SHARE_WRITE, false},  // the new handle's share refuses the old reader
      {kWrite, kShareAll, kRead, FILE_SHARE_READ, false},  // ... or the old writer
      {kWrite, kShareAll, kRead, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {kRead, 0, kRead | FILE_WRITE_DATA, kShareAll, false},
      {SYNCHRONIZE, 0, SYNCHRONIZE, 0, true},  // no data access: nothing to refuse
      // Execute weighs as a read: against the read share, never the write share.
      {kRead, FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_EXECUTE, kShareAll, false},
      {FILE_EXECUTE, kShareAll, kRead, FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
      {FILE_EXECUTE, kShareAll, kWrite, FILE_SHARE_READ, true},
      {kWrite, FILE_SHARE_READ, FILE_EXECUTE, kShareAll, true},
      // Generic rights weigh as the specific rights they grant.
      {kRead, FILE_SHARE_WRITE | FILE_SHARE_DELETE, GENERIC_READ, kShareAll, false},
      {kRead, FILE_SHARE_WRITE | FILE_SHARE_DELETE, kGenericExecute, kShareAll, false},
      {kRead, FILE_SHARE_WRITE | FILE_SHARE_DELETE, GENERIC_WRITE, kShareAll, true},
      {kRead, FILE_SHARE_READ | FILE_SHARE_DELETE, GENERIC_WRITE, kShareAll, false},
      {kGenericExecute, kShareAll, kWrite, FILE_SHARE_READ, true},
      {kGenericExecute, kShareAll, kWrite, FILE_SHARE_WRITE, false},
      {GENERIC_WRITE, kShareAll, kRead, FILE_SHARE_READ | FILE_SHARE_DELETE, false},
      {GENERIC_READ, kShareAll, kWrite, FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
      {kRead, FILE_SHARE_READ | FILE_SHARE_WRITE, kGenericAll, kShareAll, false},  // all: delete too
      {kGenericAll, kShareAll, kRead, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {kGenericAll, kShareAll, kRead, kShareAll, true},
  };
  // Each case closes both handles and reopens with the second request alone, which must succeed,
  // so a refusal is shown to come from the held handle and not from the request itself.
  for (const auto& c : cases) {
    const HANDLE a = Open(file, c.firstAccess, c.firstShare);
    ASSERT_GT(a, 0);
    const HANDLE b = Open(file, c.secondAccess, c.secondShare);
    // Printed in hex so a failing row can be matched against the masks in the table.
    EXPECT_EQ(b > 0, c.admitted) << std::hex << c.firstAccess << "/" << c.firstShare << " then "
                                 << c.secondAccess << "/" << c.secondShare;
    if (b > 0) CloseHandle(b);
    CloseHandle(a);
    const HANDLE again = Open(file, c.secondAccess, c.secondShare);
    EXPECT_GT(again, 0) << "closing must lift the refusal";
    CloseHandle(again);
  }
}

// The hard link names the same inode under another path. A reader held without FILE_SHARE_READ
// must refuse a read through that other name too, so the sharing state belongs to the file, not to
// its path.
TEST_F(WinFile, SharingFollowsTheInodeNotTheName) {
  const fs::path link = dir.path() / "hard";
  fs::create_hard_link(file, link);
  const HANDLE held = Open(file, kRead, FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_GT(held, 0);
  EXPECT_LE(Open(link, kRead, kShareAll), 0);
  CloseHandle(held);
}

TEST_F(WinFile, Dispositions) {
  // exists says whether d.bin is written before the open; opens, existsAfter and sizeAfter are
  // checked after the handle is closed. For example, CREATE_ALWAYS on the ten-byte file opens it
  // and leaves size 0, while CREATE_NEW on it refuses and leaves 10 bytes. The dispositions 0 and
  // 9 are not among the five Win32 values and never open or create.
  struct Case {
    DWORD disposition, access;
    bool exists, opens, existsAfter;
    std::uintmax_t sizeAfter;
  } cases[] = {
      {OPEN_EXISTING, kRead, false, false, false, 0},
      {OPEN_EXISTING, kRead, true, true, true, 10},
      {OPEN_ALWAYS, kWrite, false, true, true, 0},
      {OPEN_ALWAYS, kWrite, true, true, true, 10},
      {CREATE_NEW, kWrite, true, false, true, 10},
      {CREATE_NEW, kWrite, false, true, true, 0},
      {CREATE_ALWAYS, kWrite, true, true, true, 0},
      {TRUNCATE_EXISTING, kWrite, true, true, true, 0},
      {TRUNCATE_EXISTING, kRead, true, false, true, 10},
      {0, kRead, true, false, true, 10},
      {0, kWrite, false, false, false, 0},
      {9, kWrite, false, false, false, 0},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.path() / "d.bin";
    // Removing first makes each case start from the state its exists flag gives, whatever the
    // previous case left behind.
    fs::remove(p);
    if (c.exists) dir.Write("d.bin", "0123456789");
    const HANDLE h = Open(p, c.access, kShareAll, c.disposition);
    EXPECT_EQ(h > 0, c.opens) << c.disposition << " exists=" << c.exists;
    if (h > 0) CloseHandle(h);
    EXPECT_EQ(fs::exists(p), c.existsAfter) << c.disposition;
    if (fs::exists(p)) {
      EXPECT_EQ(fs::file_size(p), c.sizeAfter) << c.disposition;
    }
  }
}

// The sharing check comes before any truncation: a held reader that does not share write refuses
// the CREATE_ALWAYS open, and the file keeps its ten bytes.
TEST_F(WinFile, TruncationWaitsForTheSharingRule) {
  const HANDLE held = Open(file, kRead, FILE_SHARE_READ | FILE_SHARE_DELETE);
  ASSERT_GT(held, 0);
  EXPECT_LE(Open(file, kWrite, kShareAll, CREATE_ALWAYS), 0);
  EXPECT_EQ(fs::file_size(file), 10u);
  CloseHandle(held);
}

// A directory given to CreateFileW is refused even with full sharing.
TEST_F(WinFile, FoldersDoNotOpen) { EXPECT_LE(Open(dir.path(), kRead, kShareAll), 0); }

TEST_F(WinFile, SizeInTwoParts) {
  // GetFileSize returns the low 32 bits and writes the high 32 bits through its pointer. For
  // example, 5 << 30 is 5368709120, which is 1 * 2^32 + 0x40000000, so high is 1 and low is
  // 0x40000000. 3 << 30 still fits in the low part as 0xC0000000.
  struct Case {
    std::uintmax_t size;
    DWORD low, high;
  } cases[] = {
      {0, 0, 0},
      {10, 10, 0},
      {3ull << 30, 0xC0000000u, 0},
      {5ull << 30, 0x40000000u, 1},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.Write("sparse.bin", "");
    // resize_file sets the length directly, so even the five-gibibyte case needs no data written
    // by the test.
    fs::resize_file(p, c.size);
    const HANDLE h = Open(p, kRead, kShareAll);
    ASSERT_GT(h, 0);
    // 99 is a marker that the call must overwrite.
    DWORD high = 99;
    EXPECT_EQ(GetFileSize(h, &high), c.low) << c.size;
    EXPECT_EQ(high, c.high) << c.size;
    // With a null high pointer the low part is still returned.
    EXPECT_EQ(GetFileSize(h, nullptr), c.low);
    CloseHandle(h);
  }
}

// The length a handle's open measured, whatever the file does afterwards,
// and the description of an unknown handle clears what it fills.
TEST_F(WinFile, DescribeGivesTheLengthTheOpenSaw) {
  // length is what DescribeHandle must return: the ten bytes for plain opens, and zero where the
  // disposition cut the file.
  struct Case {
    DWORD access, disposition;
    std::int64_t length;
  } cases[] = {
      {kRead, OPEN_EXISTING, 10},
      {kWrite, OPEN_ALWAYS, 10},
      {kWrite, TRUNCATE_EXISTING, 0},
      {kWrite, CREATE_ALWAYS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    // Each case resets the file to ten bytes, because the truncating dispositions and the growth
    // to 5000 below both change it.
    fs::resize_file(file, 10);
    const HANDLE h = Open(file, c.access, kShareAll, c.disposition);
    ASSERT_GT(h, 0);
    // Growing the file after the open separates the two answers: DescribeHandle keeps the length
    // at open, while GetFileSize reads the length now.
    fs::resize_file(file, 5000);
    platform::DetectedFile d;
    // path is set beforehand to show that DescribeHandle leaves it alone, both for a live handle
    // and for a closed one.
    d.path = "kept";
    EXPECT_EQ(platform::DescribeHandle(h, d), c.length);
    EXPECT_TRUE(d.identity.known);
    EXPECT_EQ(d.path, "kept");
    EXPECT_EQ(GetFileSize(h, nullptr), 5000u) << "GetFileSize measures now";
    CloseHandle(h);
    // On a closed handle DescribeHandle returns -1 and clears identity.known.
    EXPECT_EQ(platform::DescribeHandle(h, d), -1);
    EXPECT_FALSE(d.identity.known);
    EXPECT_EQ(d.path, "kept");
  }
}

// One record kept from file to file takes each handle's own folder and top,
// also where the next file comes from another walk.
TEST_F(WinFile, ARecordDescribedAgainTakesTheNewWalksFolderAndTop) {
  // Two files in two folders are described into one record d. Each round must overwrite folder and
  // top with the current walk's values and must not keep the first.
  const fs::path first = dir.Write("one/a", "a"), second = dir.Write("two/b", "b");
  const auto fso = platform::CreateNativeFileSystemObject();
  platform::DetectedFile d;
  for (const fs::path& f : {first, second}) {
    SCOPED_TRACE(f.string());
    const auto folder = fso->GetFolder(f.parent_path());
    // FileAt pairs the folder with a required identity; nullptr here requires none.
    const HANDLE h = platform::OpenFileAt({folder.get(), nullptr}, f.c_str(), kRead, kShareAll);
    ASSERT_GT(h, 0);
    // 1 is the one-byte length of each file.
    EXPECT_EQ(platform::DescribeHandle(h, d), 1);
    CloseHandle(h);
    struct stat st {};
    ASSERT_EQ(::stat(f.parent_path().c_str(), &st), 0);
    EXPECT_EQ(d.top, f.parent_path());
    // The folder's identity is the parent directory's device and inode from stat, with known set.
    EXPECT_EQ(d.folder, (platform::FileIdentity{st.st_dev, st.st_ino, true}));
  }
}

// SetFilePointer moves from the start, the current position or the end (methods 0, 1 and 2) and
// returns the new low position. Trace: a seek to 3 and a read of 4 give "3456" and leave the
// pointer at 7. Current + 1 moves to 8, where five bytes asked return only "89". End - 2 is 8
// again. A seek to 20, past the end, is allowed and the read then succeeds with nothing.
TEST_F(WinFile, PointerAndRead) {
  const HANDLE h = Open(file, kRead, kShareAll);
  ASSERT_GT(h, 0);
  struct Case {
    LONG distance;
    DWORD method, wantPos;
    DWORD count;
    std::string bytes;
  } cases[] = {
      {3, FILE_BEGIN, 3, 4, "3456"},
      {1, 1 /* current */, 8, 5, "89"},  // short read at the end
      {-2, 2 /* end */, 8, 1, "8"},
      {20, FILE_BEGIN, 20, 4, ""},
  };
  for (const auto& c : cases) {
    LONG high = c.distance < 0 ? -1 : 0;  // the high part carries the sign
    EXPECT_EQ(SetFilePointer(h, c.distance, &high, c.method), c.wantPos);
    std::string buf(c.count, '\0');
    DWORD got = 99;
    EXPECT_NE(ReadFile(h, buf.data(), c.count, &got, nullptr), 0);
    buf.resize(got);
    EXPECT_EQ(buf, c.bytes) << c.distance;
  }
  LONG high = -1;
  // With high set to -1, the distance is -100 as a 64-bit value; from the current position 20 it
  // lands before the start, and the call fails.
  EXPECT_EQ(SetFilePointer(h, -100, &high, 1), INVALID_SET_FILE_POINTER) << "before the start";
  // From the end of the ten-byte file, -100 lands at -90, so this fails as well.
  EXPECT_EQ(SetFilePointer(h, -100, nullptr, 2), INVALID_SET_FILE_POINTER)
      << "without a high part the low is signed";
  CloseHandle(h);
  char b[4];
  DWORD got = 99;
  // After the close, ReadFile fails and overwrites the marker count with zero.
  EXPECT_EQ(ReadFile(h, b, 4, &got, nullptr), 0);
  EXPECT_EQ(got, 0u);
}

TEST_F(WinFile, HandleWithoutReadRightReadsNothing) {
  // Opened with write access only: the read fails and reports zero bytes.
  const HANDLE h = Open(file, kWrite, kShareAll);
  ASSERT_GT(h, 0);
  char b[4];
  DWORD got = 99;
  EXPECT_EQ(ReadFile(h, b, 4, &got, nullptr), 0);
  EXPECT_EQ(got, 0u);
  CloseHandle(h);
}

TEST_F(WinFile, DeleteRespectsDeleteSharing) {
  // A held handle without FILE_SHARE_DELETE blocks DeleteFileW. One that shares delete lets the
  // name go at once.
  const HANDLE noDelete = Open(file, kRead, FILE_SHARE_READ);
  ASSERT_GT(noDelete, 0);
  EXPECT_EQ(DeleteFileW(file.c_str()), 0);
  EXPECT_TRUE(fs::exists(file));
  CloseHandle(noDelete);
  const HANDLE held = Open(file, kRead, FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  EXPECT_NE(DeleteFileW(file.c_str()), 0);
  EXPECT_FALSE(fs::exists(file));
  // The handle outlives its name: closing it still succeeds.
  EXPECT_NE(CloseHandle(held), 0);
  EXPECT_EQ(DeleteFileW(file.c_str()), 0) << "already gone";
  EXPECT_EQ(DeleteFileW(dir.path().c_str()), 0) << "folders are not files";
}

// In a folder the walk holds, a name is opened only as the regular file it
// is: a link in its place is never followed, whatever it points to, and a
// FIFO or device is never read.
TEST_F(WinFile, FilesOfAWalkedFolderOpenOnlyAsRegularFiles) {
  // top is the walked folder; outside holds the targets that the links in top point to.
  const fs::path top = dir.path() / "top", outside = dir.path() / "outside";
  fs::create_directories(top);
  fs::create_directories(outside);
  const fs::path secret = dir.Write("outside/secret", "root only");
  ASSERT_EQ(::mkfifo((outside / "fifo").c_str(), 0644), 0);
  // Making a character device needs privileges the test may lack; device then stays false and the
  // device cases are skipped.
  const bool device = ::mknod((outside / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const fs::path plain = dir.Write("top/plain", "x");
  struct Case {
    const char* name;
    fs::path target;  // a link to it, or itself placed in the folder
    bool link;
  } cases[] = {
      {"link to a file", secret, true},
      {"link to a FIFO", outside / "fifo", true},
      {"link to a device", outside / "null", true},
      {"FIFO", {}, false},
      {"device", {}, false},
  };
  const auto folder = platform::CreateNativeFileSystemObject()->GetFolder(top);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!device && std::string(c.name).find("device") != std::string::npos) continue;
    const fs::path name = top / (std::string("n-") + c.name);
    if (c.link)
      fs::create_symlink(c.target, name);
    else if (std::string(c.name) == "FIFO")
      ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0);
    else
      ASSERT_EQ(::mknod(name.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    // Every open of the target, through whatever name.
    const fs::path target = c.link ? c.target : name;
    // Opens counts opens of the watched path, so the link cases can show that the target was never
    // opened, and not only that no handle came back.
    testsupport::Opens opens;
    ASSERT_TRUE(opens.Watch(target));
    // A data access and SYNCHRONIZE alone are both refused, so the type check does not depend on
    // the rights asked for.
    for (const DWORD access : {kRead, DWORD{SYNCHRONIZE}}) {
      const HANDLE h = platform::OpenFileAt({folder.get(), nullptr}, name.c_str(), access, kShareAll);
      EXPECT_LE(h, 0);
      if (h > 0) CloseHandle(h);
    }
    if (c.link) {
      EXPECT_EQ(opens.Of(target), 0) << "the link's target was opened";
    }
  }
  // A regular file opens, and carries its folder and the walk's top.
  const HANDLE h = platform::OpenFileAt({folder.get(), nullptr}, plain.c_str(), kRead, kShareAll);
  ASSERT_GT(h, 0);
  // IdentifyHandle gives the file's own identity together with its folder and top.
  const platform::DetectedFile d = platform::IdentifyHandle(h);
  CloseHandle(h);
  struct stat st {
  }, folderSt{};
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  ASSERT_EQ(::stat(top.c_str(), &folderSt), 0);
  EXPECT_EQ(d.identity, (platform::FileIdentity{st.st_dev, st.st_ino, true}));
  EXPECT_EQ(d.folder, (platform::FileIdentity{folderSt.st_dev, folderSt.st_ino, true}));
  EXPECT_EQ(d.top, top);
  // The skip comes last so that every other case is checked before the test is marked skipped.
  if (!device) GTEST_SKIP() << "device nodes cannot be made here; the rest was checked";
}

// An open that must find a given identity refuses another file before it is
// opened for good (and so before any hold); the right one opens, by its path
// or through its folder.
TEST_F(WinFile, RequiredIdentityRefusesAnyOtherFile) {
  const fs::path other = dir.Write("g.bin", "other");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // f.bin's device and inode; a FileAt carrying it binds the open to that one file.
  const platform::FileIdentity mine{st.st_dev, st.st_ino, true};
  const auto folder = platform::CreateNativeFileSystemObject()->GetFolder(dir.path());
  // The same checks run once with no folder, opening by path, and once through the temporary
  // folder.
  for (const platform::Folder* in :
       {static_cast<const platform::Folder*>(nullptr), static_cast<const platform::Folder*>(folder.get())}) {
    SCOPED_TRACE(in ? "through the folder" : "by its path");
    const platform::FileAt at{in, &mine};
    // The wrong file is refused with either share mode, so the result depends on the identity and
    // not on the share asked for.
    EXPECT_LE(platform::OpenFileAt(at, other.c_str(), kRead, FILE_SHARE_WRITE | FILE_SHARE_DELETE), 0);
    EXPECT_LE(platform::OpenFileAt(at, other.c_str(), kRead, kShareAll), 0);
    const HANDLE h = platform::OpenFileAt(at, file.c_str(), kRead, FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_GT(h, 0);
    CloseHandle(h);
  }
  const HANDLE h = Open(other, kRead, kShareAll);
  EXPECT_GT(h, 0) << "a plain open is not bound";
  CloseHandle(h);
}

}  // namespace
