#pragma once

// The one way a folder of a walk is opened on Linux: the walk, the arrivals
// and the safe delete all go through it. No link is followed at any step
// below the walk's top folder, and a path is taken one folder at a time, so
// that a folder deeper than a path may be long is opened like any other.

#include <string_view>

#include "platform/file_identity.h"
#include "platform/posix/unique_fd.h"

namespace platform::posix {

enum class FolderUse {
  kList,  // to be listed: read, or a path handle where it may be entered but not read
  kPath,  // a path handle, only for the *at calls relative to it
};

// The folder `path` from `dir`. `path` is relative (never above `dir`: a
// ".." step is refused), or absolute where `dir` is AT_FDCWD; "" is `dir`
// itself. With a known `identity`, only that folder (device and inode) is
// given. Invalid, with errno, otherwise.
UniqueFd OpenFolder(int dir, std::string_view path, FolderUse use, const FileIdentity* identity = nullptr);

// The walk's top folder `top` ("" for "/") by its own path, links followed
// (the user's choice), or the folder `path` below it, with no link followed
// below `top`. Any other path is refused.
UniqueFd OpenFolderBelowTop(std::string_view top, std::string_view path, FolderUse use,
                            const FileIdentity* identity = nullptr);

// The folder above `dir`, through its own "..": no name is looked up.
UniqueFd OpenParentFolder(int dir, FolderUse use);

}  // namespace platform::posix
