// The installed file-manager window list.
#include "platform/shell_windows.h"

#include "platform/failure.h"

namespace platform {

namespace {
// Empty until SetShellWindowsFactory installs a backend; CreateShellWindows reads it on every
// call.
ShellWindowsFactory shellFactory;

class NoShellWindows final : public ShellWindows {
 public:
  std::int32_t Count() override { return 0; }
  std::vector<std::shared_ptr<ShellWindow>> Items() override { return {}; }
};
}  // namespace

void SetShellWindowsFactory(ShellWindowsFactory factory) { shellFactory = std::move(factory); }

std::unique_ptr<ShellWindows> CreateShellWindows() {
  // No factory gives an empty collection rather than a failure.
  if (!shellFactory) return std::make_unique<NoShellWindows>();
  auto windows = shellFactory();
  // A factory that returns null means the backend cannot exist, which ends in Fail.
  if (!windows) Fail("cannot create the shell window collection");
  return windows;
}

}  // namespace platform
