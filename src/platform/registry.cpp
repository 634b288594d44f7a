// The process-wide seams: the installed backends.
#include "platform/failure.h"
#include "platform/filesystem.h"
#include "platform/shell_windows.h"

namespace platform {

namespace {
ShellWindowsFactory shellFactory;
FileSystemObjectFactory fsoFactory;

class NoShellWindows final : public ShellWindows {
 public:
  std::int32_t Count() override { return 0; }
  std::vector<std::shared_ptr<ShellWindow>> Items() override { return {}; }
};
}  // namespace

void SetShellWindowsFactory(ShellWindowsFactory factory) { shellFactory = std::move(factory); }

std::unique_ptr<ShellWindows> CreateShellWindows() {
  if (!shellFactory) return std::make_unique<NoShellWindows>();
  auto windows = shellFactory();
  if (!windows) Fail("cannot create the shell window collection");
  return windows;
}

void SetFileSystemObjectFactory(FileSystemObjectFactory factory) { fsoFactory = std::move(factory); }

std::unique_ptr<FileSystemObject> CreateFileSystemObject() {
  auto fso = fsoFactory ? fsoFactory() : CreateNativeFileSystemObject();
  if (!fso) Fail("cannot create the file-system object");
  return fso;
}

}  // namespace platform
