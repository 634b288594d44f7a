#pragma once

// The folders a walk has open, shared by the listing and the file layer: a
// file of a listed folder is opened through that folder's own handle, so no
// link swapped into its path since the listing is ever followed.

#include <memory>
#include <string>
#include <string_view>

#include "platform/posix/folder_handle.h"
#include "platform/window.h"

namespace platform::posix {

using OpenFolder = platform::FolderHandle;

// Keyed by the folder's path as file paths are built from it (without a
// trailing slash; "" for "/"). The latest registration of a key answers.
void RegisterFolder(const std::string& key, const OpenFolder* folder);
void UnregisterFolder(const std::string& key, const OpenFolder* folder);
// The open folder that a full file path lies directly in, and the file's name.
const OpenFolder* FolderOf(std::string_view filePath, std::string_view* name);

// The registry key of a folder path.
std::string FolderKey(std::string_view folderPath);

}  // namespace platform::posix
