#pragma once

// An open folder of a walk, as the listing holds it: a file listed in it is
// opened relative to this handle, never through a reparse point swapped in
// since the listing.

#include <string>
#include <string_view>

#include "platform/file_identity.h"
#include "platform/win32/native.h"

namespace platform {

struct FolderHandle {
  ::HANDLE handle = nullptr;  // owned by the listing
  FileIdentity identity;      // volume serial and file index
  std::wstring top;           // the walk's top folder
};

namespace win32native {

// A folder's path without trailing separators, either separator as '\'.
std::wstring FolderKey(std::wstring_view folderPath);

// Volume serial and file index of an open handle; unknown where not to be had.
FileIdentity IdentityOf(::HANDLE h, ::DWORD* attributes = nullptr);

// NtCreateFile's open options.
inline constexpr ::ULONG kDirectoryFile = 0x1;          // FILE_DIRECTORY_FILE
inline constexpr ::ULONG kNonDirectoryFile = 0x40;      // FILE_NON_DIRECTORY_FILE
inline constexpr ::ULONG kSynchronousIo = 0x20;         // FILE_SYNCHRONOUS_IO_NONALERT
inline constexpr ::ULONG kOpenReparsePoint = 0x200000;  // FILE_OPEN_REPARSE_POINT

// An existing entry `name` of the folder held by `folder`, opened relative
// to that handle (so no reparse point on the way to it is followed) with
// SYNCHRONIZE and FILE_READ_ATTRIBUTES added to `access`; `options` are
// NtCreateFile's, synchronous I/O added. INVALID_HANDLE_VALUE on failure,
// with the system's error code in `error` where given.
::HANDLE OpenRelative(::HANDLE folder, std::wstring_view name, ::DWORD access, ::DWORD share, ::ULONG options,
                      ::DWORD* error = nullptr);

}  // namespace win32native

}  // namespace platform
