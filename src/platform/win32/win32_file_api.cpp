// The Win32 file functions: the real ones, with the system's handle carried
// as a 32-bit integer. Windows enforces the share modes itself.
#include "platform/win32_file_api.h"
#include "platform/file_open.h"

// clang-format off
#include "platform/win32/native.h"
#include <winternl.h>
// clang-format on

#include <map>
#include <mutex>

#include "platform/win32/folder_handle.h"

// Native helpers first, where HANDLE, DWORD and INVALID_HANDLE_VALUE are
// the system's own.
namespace platform::win32native {

namespace {

// Where each handle opened through a walk's folder was opened.
struct Origin {
  FileIdentity folder;
  std::wstring top;
};
struct Origins {
  std::mutex mutex;
  std::map<std::int32_t, Origin> byHandle;
};

// A listed file, opened relative to its folder's handle without following a
// reparse point on it.
HANDLE OpenInFolder(const FolderHandle& folder, std::wstring_view name, DWORD access, DWORD share) {
  std::wstring leaf(name);
  UNICODE_STRING unicode{};
  unicode.Buffer = leaf.data();
  unicode.Length = static_cast<USHORT>(leaf.size() * sizeof(wchar_t));
  unicode.MaximumLength = unicode.Length;
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, folder.handle, nullptr);
  IO_STATUS_BLOCK status{};
  HANDLE h = INVALID_HANDLE_VALUE;
  constexpr ULONG kOpen = 1;                     // FILE_OPEN
  constexpr ULONG kNonDirectory = 0x40;          // FILE_NON_DIRECTORY_FILE
  constexpr ULONG kSynchronous = 0x20;           // FILE_SYNCHRONOUS_IO_NONALERT
  constexpr ULONG kOpenReparsePoint = 0x200000;  // FILE_OPEN_REPARSE_POINT
  const NTSTATUS result =
      ::NtCreateFile(&h, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &status, nullptr, 0, share,
                     kOpen, kNonDirectory | kSynchronous | kOpenReparsePoint, nullptr, 0);
  return result >= 0 ? h : INVALID_HANDLE_VALUE;
}

}  // namespace

Origins& origins() {
  static Origins o;
  return o;
}

// A file the walk listed, or one that must be a given file: only a plain
// disk file of that identity is opened, never what a reparse point leads to.
std::int32_t CreateFileAt(const FileAt& at, const wchar_t* name, DWORD access, DWORD share) {
  if (name == nullptr) return native::FromNative(INVALID_HANDLE_VALUE);
  const FolderHandle* folder = at.folder ? at.folder->Handle() : nullptr;
  std::wstring_view leaf(name);
  if (folder) {
    const std::size_t slash = leaf.find_last_of(L"\\/");
    if (slash != std::wstring_view::npos) leaf.remove_prefix(slash + 1);
    if (leaf.empty() || leaf == L"." || leaf == L"..") return native::FromNative(INVALID_HANDLE_VALUE);
  }
  const FileIdentity* required = at.identity;
  const HANDLE h = folder ? OpenInFolder(*folder, leaf, access, share)
                          : ::CreateFileW(name, access, share, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return native::FromNative(INVALID_HANDLE_VALUE);
  DWORD attributes = 0;
  const FileIdentity identity = IdentityOf(h, &attributes);
  if (!identity.known || (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      ::GetFileType(h) != FILE_TYPE_DISK || (required && !(*required == identity))) {
    ::CloseHandle(h);
    return native::FromNative(INVALID_HANDLE_VALUE);
  }
  const std::int32_t out = native::FromNative(h);
  if (folder) {
    auto& o = origins();
    std::lock_guard lock(o.mutex);
    o.byHandle[out] = Origin{folder->identity, folder->top};
  }
  return out;
}

}  // namespace platform::win32native

namespace platform::win32api {

using native::FromNative;
using native::ToNative;

HANDLE CreateFileW(const PathChar* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile) {
  return FromNative(::CreateFileW(lpFileName, dwDesiredAccess, dwShareMode,
                                  static_cast<LPSECURITY_ATTRIBUTES>(lpSecurityAttributes), dwCreationDisposition,
                                  dwFlagsAndAttributes, ToNative(hTemplateFile)));
}

HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile) {
  return FromNative(::CreateFileA(lpFileName, dwDesiredAccess, dwShareMode,
                                  static_cast<LPSECURITY_ATTRIBUTES>(lpSecurityAttributes),
                                  dwCreationDisposition, dwFlagsAndAttributes, ToNative(hTemplateFile)));
}

DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh) {
  ::DWORD high = lpFileSizeHigh ? *lpFileSizeHigh : 0;
  const ::DWORD low = ::GetFileSize(ToNative(hFile), lpFileSizeHigh ? &high : nullptr);
  if (lpFileSizeHigh) *lpFileSizeHigh = high;
  return low;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  ::LONG high = lpDistanceToMoveHigh ? *lpDistanceToMoveHigh : 0;
  const ::DWORD low = ::SetFilePointer(ToNative(hFile), lDistanceToMove,
                                       lpDistanceToMoveHigh ? &high : nullptr, dwMoveMethod);
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = high;
  return low;
}

BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              void* lpOverlapped) {
  ::DWORD read = 0;
  const BOOL ok = ::ReadFile(ToNative(hFile), lpBuffer, nNumberOfBytesToRead, &read,
                             static_cast<LPOVERLAPPED>(lpOverlapped));
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = read;
  return ok;
}

BOOL CloseHandle(HANDLE hObject) {
  {
    auto& o = win32native::origins();
    std::lock_guard lock(o.mutex);
    o.byHandle.erase(hObject);
  }
  return ::CloseHandle(ToNative(hObject));
}

BOOL SetFileAttributesW(const PathChar* lpFileName, DWORD dwFileAttributes) {
  return ::SetFileAttributesW(lpFileName, dwFileAttributes);
}

BOOL DeleteFileW(const PathChar* lpFileName) { return ::DeleteFileW(lpFileName); }

}  // namespace platform::win32api


namespace platform {

win32api::HANDLE OpenFileAt(const FileAt& at, const win32api::PathChar* path, win32api::DWORD desiredAccess,
                         win32api::DWORD shareMode) {
  return win32native::CreateFileAt(at, path, desiredAccess, shareMode);
}

// The kernel keeps the share modes here; no table of the process's own
// tells them, so no file read elsewhere is taken as admitted.
bool OpenAdmitted(const FileIdentity& file, win32api::DWORD access, win32api::DWORD share) {
  static_cast<void>(file);
  static_cast<void>(access);
  static_cast<void>(share);
  return false;
}

std::int64_t DescribeHandle(win32api::HANDLE h, DetectedFile& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  const ::HANDLE handle = native::ToNative(h);
  out.folder = {};
  if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info)) {
    out.identity = {};
    out.top.clear();
    return -1;
  }
  out.identity = FileIdentity{info.dwVolumeSerialNumber,
                              (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
  auto& o = win32native::origins();
  std::lock_guard lock(o.mutex);
  const auto it = o.byHandle.find(h);
  if (it == o.byHandle.end()) {
    out.top.clear();
  } else {
    out.folder = it->second.folder;
    if (out.top.native() != it->second.top) out.top = it->second.top;
  }
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

}  // namespace platform
