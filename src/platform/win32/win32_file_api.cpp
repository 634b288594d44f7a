// The Win32 file functions: the real ones, with the system's handle carried
// as a 32-bit integer. Windows enforces the share modes itself.
#include "platform/win32_file_api.h"
#include "platform/file_open.h"
#include "platform/share_rule.h"

// clang-format off
#include "platform/win32/native.h"
#include <winternl.h>
// clang-format on

#include <map>
#include <mutex>

#include "platform/win32/file_origins.h"
#include "platform/win32/folder_handle.h"

// Native helpers first, where HANDLE, DWORD and INVALID_HANDLE_VALUE are
// the system's own.
namespace platform::win32native {

namespace {

// A listed file, opened relative to its folder's handle without following a
// reparse point on it.
HANDLE OpenInFolder(const FolderHandle& folder, std::wstring_view name, DWORD access, DWORD share) {
  return OpenRelative(folder.handle, name, access, share, kNonDirectoryFile | kOpenReparsePoint);
}

}  // namespace

Origins& origins() {
  static Origins o;
  return o;
}

// Gives the handle as the system carries it, kept among the restrictions
// where it shares less than everything.
std::int32_t Opened(HANDLE h, DWORD access, DWORD share, const FileIdentity* known) {
  const std::int32_t out = win32native::FromNative(h);
  if (h == INVALID_HANDLE_VALUE || (share & win32api::kShareAll) == win32api::kShareAll) return out;
  const FileIdentity file = known ? *known : IdentityOf(h);
  if (!file.known) return out;
  auto& o = origins();
  std::lock_guard lock(o.mutex);
  o.restricting[out] = Restriction{file, win32api::Normalise(static_cast<win32api::DWORD>(access)),
                                   static_cast<win32api::DWORD>(share)};
  return out;
}

// A file the walk listed, or one that must be a given file: only a plain
// disk file of that identity is opened, never what a reparse point leads to.
std::int32_t CreateFileAt(const FileAt& at, const wchar_t* name, DWORD access, DWORD share) {
  if (name == nullptr) return win32native::FromNative(INVALID_HANDLE_VALUE);
  const FolderHandle* folder = at.folder ? at.folder->Handle() : nullptr;
  std::wstring_view leaf(name);
  if (folder) {
    const std::size_t slash = leaf.find_last_of(L"\\/");
    if (slash != std::wstring_view::npos) leaf.remove_prefix(slash + 1);
    if (leaf.empty() || leaf == L"." || leaf == L"..") return win32native::FromNative(INVALID_HANDLE_VALUE);
  }
  const FileIdentity* required = at.identity;
  const HANDLE h = folder ? OpenInFolder(*folder, leaf, access, share)
                          : ::CreateFileW(name, access, share, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32native::FromNative(INVALID_HANDLE_VALUE);
  DWORD attributes = 0;
  const FileIdentity identity = IdentityOf(h, &attributes);
  if (!identity.known || (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      ::GetFileType(h) != FILE_TYPE_DISK || (required && !(*required == identity))) {
    ::CloseHandle(h);
    return win32native::FromNative(INVALID_HANDLE_VALUE);
  }
  const std::int32_t out = Opened(h, access, share, &identity);
  if (folder) {
    auto& o = origins();
    std::lock_guard lock(o.mutex);
    o.byHandle[out] = Origin{folder->identity, folder->top};
  }
  return out;
}

}  // namespace platform::win32native

namespace platform::win32api {

using win32native::FromNative;
using win32native::ToNative;

HANDLE CreateFileW(const PathChar* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile) {
  return win32native::Opened(
      ::CreateFileW(lpFileName, dwDesiredAccess, dwShareMode,
                    static_cast<LPSECURITY_ATTRIBUTES>(lpSecurityAttributes), dwCreationDisposition,
                    dwFlagsAndAttributes, ToNative(hTemplateFile)),
      dwDesiredAccess, dwShareMode);
}

HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile) {
  return win32native::Opened(
      ::CreateFileA(lpFileName, dwDesiredAccess, dwShareMode,
                    static_cast<LPSECURITY_ATTRIBUTES>(lpSecurityAttributes), dwCreationDisposition,
                    dwFlagsAndAttributes, ToNative(hTemplateFile)),
      dwDesiredAccess, dwShareMode);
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
    o.restricting.erase(hObject);
  }
  return ::CloseHandle(ToNative(hObject));
}

BOOL SetFileAttributesW(const PathChar* lpFileName, DWORD dwFileAttributes) {
  return ::SetFileAttributesW(lpFileName, dwFileAttributes);
}

BOOL DeleteFileW(const PathChar* lpFileName) { return ::DeleteFileW(lpFileName); }

}  // namespace platform::win32api
