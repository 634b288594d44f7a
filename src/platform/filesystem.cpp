// The installed file-system object; the native one where none is installed.
#include "platform/filesystem.h"

#include "platform/failure.h"

namespace platform {

namespace {
FileSystemObjectFactory fsoFactory;
}  // namespace

void SetFileSystemObjectFactory(FileSystemObjectFactory factory) { fsoFactory = std::move(factory); }

std::unique_ptr<FileSystemObject> CreateFileSystemObject() {
  auto fso = fsoFactory ? fsoFactory() : CreateNativeFileSystemObject();
  if (!fso) Fail("cannot create the file-system object");
  return fso;
}

}  // namespace platform
