// The Win32 file functions: the real ones, with the system's handle carried
// as a 32-bit integer. Windows enforces the share modes itself.
#include "platform/winfile.h"

#include "platform/win32/native.h"
#include <winternl.h>

namespace platform::win32 {

using native::FromNative;
using native::ToNative;

HANDLE CreateFileW(const PathChar* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, void* lpSecurityAttributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  return FromNative(::CreateFileW(lpFileName, dwDesiredAccess, dwShareMode,
                                  static_cast<LPSECURITY_ATTRIBUTES>(lpSecurityAttributes), dwCreationDisposition,
                                  dwFlagsAndAttributes, ToNative(hTemplateFile)));
}

HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, void* lpSecurityAttributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  return FromNative(::CreateFileA(lpFileName, dwDesiredAccess, dwShareMode,
                                  static_cast<LPSECURITY_ATTRIBUTES>(lpSecurityAttributes), dwCreationDisposition,
                                  dwFlagsAndAttributes, ToNative(hTemplateFile)));
}

DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh) {
  ::DWORD high = lpFileSizeHigh ? *lpFileSizeHigh : 0;
  const ::DWORD low = ::GetFileSize(ToNative(hFile), lpFileSizeHigh ? &high : nullptr);
  if (lpFileSizeHigh) *lpFileSizeHigh = high;
  return low;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  ::LONG high = lpDistanceToMoveHigh ? *lpDistanceToMoveHigh : 0;
  const ::DWORD low = ::SetFilePointer(ToNative(hFile), lDistanceToMove, lpDistanceToMoveHigh ? &high : nullptr, dwMoveMethod);
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = high;
  return low;
}

BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead, void* lpOverlapped) {
  ::DWORD read = 0;
  const BOOL ok = ::ReadFile(ToNative(hFile), lpBuffer, nNumberOfBytesToRead, &read, static_cast<LPOVERLAPPED>(lpOverlapped));
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = read;
  return ok;
}

BOOL CloseHandle(HANDLE hObject) { return ::CloseHandle(ToNative(hObject)); }

BOOL SetFileAttributesW(const PathChar* lpFileName, DWORD dwFileAttributes) {
  return ::SetFileAttributesW(lpFileName, dwFileAttributes);
}

BOOL DeleteFileW(const PathChar* lpFileName) { return ::DeleteFileW(lpFileName); }

}  // namespace platform::win32

namespace platform {

namespace {

// ntdll's information records, as far as they are used here.
struct BasicInformation {
  LARGE_INTEGER creation, lastAccess, lastWrite, change;  // 0 leaves a time as it is
  ULONG attributes;
};
struct DispositionInformation {
  BOOLEAN deleteFile;
};
constexpr auto kBasicInformation = static_cast<FILE_INFORMATION_CLASS>(4);
constexpr auto kDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);

class Handle {
 public:
  explicit Handle(::HANDLE h) : h_(h) {}
  ~Handle() {
    if (ok()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  ::HANDLE get() const { return h_; }

 private:
  ::HANDLE h_;
};

// Opens the name itself, never what a reparse point on it leads to.
::HANDLE OpenNoFollow(const std::filesystem::path& path, DWORD access) {
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool Inspect(const Handle& h, BY_HANDLE_FILE_INFORMATION& info) {
  return h.ok() && ::GetFileInformationByHandle(h.get(), &info) &&
         !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

// The folder must be a real folder and the name in it the detected file
// (volume serial and file index); the delete then goes through that very
// handle, so a name swapped in the meantime is never the one removed.
// NtSetInformationFile rather than SetFileInformationByHandle: the latter
// is missing before Vista.
void DeleteDetectedFile(const DetectedFile& file) {
  if (!file.identity.known) return;
  const std::wstring& w = file.path.native();
  if (w.empty() || w.find(L'\0') != std::wstring::npos) return;

  const Handle folder(OpenNoFollow(file.path.parent_path(), FILE_READ_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION folderInfo{};
  if (!Inspect(folder, folderInfo) || !(folderInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return;

  const Handle target(OpenNoFollow(file.path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!Inspect(target, info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (info.dwVolumeSerialNumber != file.identity.device || index != file.identity.inode) return;

  IO_STATUS_BLOCK status{};
  // A read-only file refuses the delete; clear its attributes first.
  BasicInformation basic{};
  basic.attributes = FILE_ATTRIBUTE_NORMAL;
  (void)::NtSetInformationFile(target.get(), &status, &basic, sizeof basic, kBasicInformation);
  DispositionInformation disposition{TRUE};
  (void)::NtSetInformationFile(target.get(), &status, &disposition, sizeof disposition, kDispositionInformation);
}

// Windows itself refuses other programs' reads of a file held without read
// sharing.
bool StartKernelHolds(std::string*) { return true; }

}  // namespace platform
