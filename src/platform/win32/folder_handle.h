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

}  // namespace win32native

}  // namespace platform
