#pragma once

// The Linux listing's own additions to platform/filesystem.h, for the watch
// of shown folders.

#include <memory>
#include <string>

#include "platform/file_identity.h"
#include "platform/filesystem.h"

namespace platform::posix {

// The folder `path` below the walk's top folder `top`, opened from `top`
// without following a link and only while it is still the folder `identity`;
// nullptr otherwise. With `names` (each followed by a NUL) its ListFiles()
// gives those of them that are regular files now, in that order.
std::unique_ptr<Folder> ReopenFolder(const std::shared_ptr<const std::string>& top, const std::string& path,
                                     const FileIdentity& identity, std::string names);

}  // namespace platform::posix
