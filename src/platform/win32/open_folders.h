#pragma once

// The folders a walk has open, shared by the listing and the file layer: a
// file of a listed folder is opened relative to that folder's own handle,
// never through a reparse point swapped in since the listing.

#include <string>
#include <string_view>

#include "platform/win32/native.h"
#include "platform/window.h"

namespace platform::win32native {

struct OpenFolder {
  ::HANDLE handle = nullptr;  // owned by the listing
  FileIdentity identity;      // volume serial and file index
  std::wstring top;           // the walk's top folder
};

// Keyed by the folder's path without trailing separators. The latest
// registration of a key answers.
void RegisterFolder(const std::wstring& key, const OpenFolder* folder);
void UnregisterFolder(const std::wstring& key, const OpenFolder* folder);
// The open folder that a full file path lies directly in, and the file's name.
const OpenFolder* FolderOf(std::wstring_view filePath, std::wstring_view* name);
std::wstring FolderKey(std::wstring_view folderPath);

// Volume serial and file index of an open handle; unknown where not to be had.
FileIdentity IdentityOf(::HANDLE h, ::DWORD* attributes = nullptr);

}  // namespace platform::win32native
