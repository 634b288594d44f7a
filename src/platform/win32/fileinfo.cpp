/*
 * Answers three questions about a file on Windows by path: the size of something that is not a
 * folder, a volume-serial-plus-file-index identity, and a readable disk file as a BinaryFile.
 * BinaryFile stores its handle as an int from win32native::FromNative and turns it back with
 * Native on each call. Length and Read use that handle until the destructor closes it. Failures go
 * through Fail, except IdentifyFile, which returns an empty FileIdentity instead.
 */
#include "platform/fileinfo.h"

#include "platform/failure.h"
#include "platform/win32/native.h"

namespace platform {

namespace {
::HANDLE Native(int fd) { return win32native::ToNative(fd); }

// Wide-string calls stop at the first NUL, so such a path would name a different file; it is
// refused before any system call.
bool HasNul(const std::filesystem::path& path) { return path.native().find(L'\0') != std::wstring::npos; }

std::string Shown(const std::filesystem::path& path) { return win32native::Narrow(path.native()); }
}  // namespace

std::int64_t FileLen(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (HasNul(path) || !::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    Fail("File not found: " + Shown(path));
  // The halves combine as high << 32 | low; for example, high 1 and low 5 give 4294967301.
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                   data.nFileSizeLow);
}

FileIdentity IdentifyFile(const std::filesystem::path& path) {
  if (HasNul(path)) return {};
  // Attribute access only: it never meets a share mode, and a final reparse
  // point is the one identified, not its target.
  const ::HANDLE h = ::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok) return {};
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
}

BinaryFile::BinaryFile(const std::filesystem::path& path) {
  if (HasNul(path)) Fail("Path not found");
  // OPEN_ALWAYS creates an empty file when none exists.
  const ::HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) Fail("Path/File access error: " + Shown(path));
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    Fail("Bad file mode: " + Shown(path));
  }
  fd_ = win32native::FromNative(h);
}

BinaryFile::~BinaryFile() {
  if (fd_ != -1) ::CloseHandle(Native(fd_));
}

std::int64_t BinaryFile::Length() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(Native(fd_), &size)) Fail("Device I/O error");
  return size.QuadPart;
}

std::string BinaryFile::Read(std::int64_t offset, std::int64_t count) const {
  if (offset < 0 || count < 0) Fail("Bad record number");
  std::string out(static_cast<std::size_t>(count), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    LARGE_INTEGER at{};
    // Each pass seeks to offset plus done, so a short read continues where it stopped.
    at.QuadPart = offset + static_cast<std::int64_t>(done);
    if (!::SetFilePointerEx(Native(fd_), at, nullptr, FILE_BEGIN)) Fail("Device I/O error");
    const std::size_t want = out.size() - done;
    DWORD got = 0;
    if (!::ReadFile(Native(fd_), out.data() + done,
                    want > 0x40000000u ? 0x40000000u : static_cast<DWORD>(want), &got, nullptr))
      Fail("Device I/O error");
    // Zero bytes means the file ended before count bytes arrived; failing here keeps the loop from
    // spinning.
    if (got == 0) Fail("Input past end of file");
    done += got;
  }
  return out;
}

}  // namespace platform
