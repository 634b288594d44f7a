// Placeholder until the POSIX folder listing lands.
#include "platform/filesystem.h"

#include "platform/failure.h"

namespace platform {
std::unique_ptr<FileSystemObject> CreateNativeFileSystemObject() { Fail("no folder listing"); }
}  // namespace platform
