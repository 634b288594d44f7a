#pragma once

#include <memory>
#include <string>

#include "platform/window.h"

namespace platform {

// A folder the walk holds open: the file layer and the readers open its files
// through this handle, so no link swapped into its path is ever followed.
struct FolderHandle {
  int fd = -1;            // the folder's handle, owned by the listing
  FileIdentity identity;  // the folder's device and inode
  // The walk's top folder: links are the user's only up to it. Shared with
  // every handle opened in the folder, so that no open copies it.
  std::shared_ptr<const std::string> top;
};

}  // namespace platform
