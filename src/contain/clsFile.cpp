/*
 * Wraps Win32 file calls behind 32-bit handle values. VbOpenFile maps option codes to access,
 * disposition and share flags, and returns a handle that the caller must pass to VbCloseFile.
 * VbFileLen and VbReadFileB act on that handle, and each system call runs inside
 * platform::Guarded.
 */
#include "contain/clsFile.h"

#include <string>

#include "platform/failure.h"
#include "platform/runtime.h"

using namespace platform::win32api;

namespace {

struct OpenMode {
  DWORD access = 0;
  DWORD disposition = 0;
};

// Option code 1 reads an existing file, 2 writes and creates the file if it is missing, 3 reads
// and writes and creates if missing, and 4 reads and writes an existing file; any other code gives
// zero access and zero disposition.
OpenMode AccessMode(std::int32_t opCreateOption) {
  switch (opCreateOption) {
    case 1:
      return {SYNCHRONIZE | READ_CONTROL | FILE_READ_DATA, OPEN_EXISTING};
    case 2:
      return {SYNCHRONIZE | READ_CONTROL | FILE_WRITE_DATA, OPEN_ALWAYS};
    case 3:
      return {SYNCHRONIZE | READ_CONTROL | FILE_READ_DATA | FILE_WRITE_DATA, OPEN_ALWAYS};
    case 4:
      return {SYNCHRONIZE | READ_CONTROL | FILE_READ_DATA | FILE_WRITE_DATA, OPEN_EXISTING};
    default:
      return {};  // refused by the platform
  }
}

// Codes 1 to 4 each share delete; 2 adds write, 3 adds read and 4 adds both, while any other code,
// such as 0, shares nothing.
DWORD ShareMode(std::int32_t opShareAccess) {
  switch (opShareAccess) {
    case 1:
      return FILE_SHARE_DELETE;
    case 2:
      return FILE_SHARE_DELETE | FILE_SHARE_WRITE;
    case 3:
      return FILE_SHARE_DELETE | FILE_SHARE_READ;
    case 4:
      return FILE_SHARE_DELETE | FILE_SHARE_WRITE | FILE_SHARE_READ;
    default:
      return 0;
  }
}

}  // namespace

clsFile::clsFile() {
  platform::Guarded([] { platform::DoEvents(); });
}

clsFile::~clsFile() {
  platform::Guarded([] { platform::DoEvents(); });
}

std::int32_t clsFile::VbOpenFile(const std::filesystem::path& szFileName, std::int32_t opCreateOption,
                                 std::int32_t opShareAccess, const platform::FileAt* at) {
  std::int32_t result = 0;
  platform::Guarded([&] {
    // A zero-terminated call would silently name a shorter path.
    if (szFileName.native().find(std::filesystem::path::value_type{}) !=
        std::filesystem::path::string_type::npos)
      return;
    const OpenMode mode = AccessMode(opCreateOption);
    const DWORD share = ShareMode(opShareAccess);
    HANDLE h = 0;
    if (at) {
      // An open through a FileAt only finds existing files, so codes 2 and 3 (OPEN_ALWAYS) leave
      // the result at 0 here.
      if (mode.disposition != OPEN_EXISTING) return;
      platform::Guarded([&] { h = platform::OpenFileAt(*at, szFileName.c_str(), mode.access, share); });
      result = h > 0 ? h : 0;
      return;
    }
    platform::Guarded([&] {
      h = CreateFileW(szFileName.c_str(), mode.access, share, nullptr, mode.disposition,
                      FILE_ATTRIBUTE_NORMAL, 0);
    });
    if (h > 0) {
      result = h;
      return;
    }
    // Reached when the wide-name open gave no positive handle: the same open is tried once more by
    // the ANSI form of the path.
    platform::Guarded([&] {
      const std::string ansi = szFileName.string();  // the ANSI code page's form of the path
      h = CreateFileA(ansi.c_str(), mode.access, share, nullptr, mode.disposition, FILE_ATTRIBUTE_NORMAL, 0);
    });
    result = h > 0 ? h : 0;
  });
  return result;
}

std::int32_t clsFile::VbFileLen(std::int32_t nFileHandle) {
  std::int32_t result = 0;
  platform::Guarded([&] {
    DWORD high = 0;
    result = static_cast<std::int32_t>(GetFileSize(nFileHandle, &high));
  });
  return result;
}

std::int32_t clsFile::VbCloseFile(std::int32_t nFileHandle) {
  std::int32_t result = 0;
  platform::Guarded([&] { result = CloseHandle(nFileHandle); });
  return result;
}

std::int32_t clsFile::VbReadFileB(std::int32_t nFileHandle, std::int32_t nStartPos, std::int32_t nReadLength,
                                  std::vector<std::uint8_t>& OutFileData) {
  std::int32_t result = 0;
  platform::Guarded([&] { OutFileData.clear(); });
  std::int32_t size = 0;
  platform::Guarded([&] { size = VbFileLen(nFileHandle); });
  // Each failed size check returns its own negative code; for a 10-byte file, nStartPos 0 returns
  // -4 and nReadLength 11 returns -6.
  if (size < 0) return -1;
  if (size == 0) return -2;
  if (nStartPos > size) return -3;
  if (nStartPos <= 0) return -4;
  if (nReadLength <= 0) return -5;
  if (nReadLength > size) return -6;
  platform::Guarded([&] { OutFileData.resize(static_cast<std::size_t>(nReadLength)); });
  platform::Guarded([&] {
    LONG high = 0;
    // nStartPos is one-based, so a position of 1 seeks to byte offset 0.
    SetFilePointer(nFileHandle, nStartPos - 1, &high, FILE_BEGIN);
  });
  DWORD read = 0;
  platform::Guarded([&] {
    // Never past the buffer, even where making it room failed.
    ReadFile(nFileHandle, OutFileData.data(), static_cast<DWORD>(OutFileData.size()), &read, nullptr);
  });
  platform::Guarded([&] {
    // A short read, such as 100 bytes asked for near the end of the file, shrinks the buffer to
    // the bytes actually read, and that count is also the result.
    if (read != static_cast<DWORD>(nReadLength)) OutFileData.resize(read);
  });
  result = static_cast<std::int32_t>(read);
  return result;
}
