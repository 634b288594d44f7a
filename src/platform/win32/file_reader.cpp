// Without a reader of its own here, each file is read at its turn.
#include "platform/read_ahead.h"

namespace platform {

std::shared_ptr<const FileReader> OpenFileReader(const Folder& folder) {
  static_cast<void>(folder);
  return nullptr;
}

void DescribeFolder(const Folder& folder, DetectedFile& out) {
  out.folder = folder.Identity();
  out.top.clear();
}

}  // namespace platform
