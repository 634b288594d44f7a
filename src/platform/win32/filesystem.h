#pragma once

// The Windows listing's own additions to platform/filesystem.h, for the
// watch of shown folders.

#include <memory>
#include <string>

#include "platform/filesystem.h"

namespace platform::win32native {

// The folder `path` at or below the walk's top folder `top`, opened from the
// top one name at a time relative to the folder before, never through a
// reparse point; nullptr where it cannot be had. With `names` (each followed
// by a NUL) its listing gives those of them that are plain files now.
std::unique_ptr<Folder> ReopenFolder(const std::wstring& top, const std::wstring& path, std::wstring names);

}  // namespace platform::win32native
