#pragma once

// An open folder of a walk, as the listing holds it: a file listed in it is
// opened through this handle, so no link swapped into its path since the
// listing is ever followed.

#include <memory>
#include <string>

#include "platform/file_identity.h"

namespace platform {

struct FolderHandle {
  int fd = -1;            // the folder's handle, owned by the listing
  FileIdentity identity;  // the folder's device and inode
  // The walk's top folder: links are the user's only up to it. Shared with
  // every handle opened in the folder, so that no open copies it.
  std::shared_ptr<const std::string> top;
  // Its file system may stop answering: nothing of it is asked on the window's thread.
  bool mayStop = true;
};

}  // namespace platform
