#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// One open file-manager window (a tab counts as a window). Each call may fail.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual bool Busy() = 0;
  // The location as URL text; a folder is "file://" and the escaped path.
  virtual std::string LocationURL() = 0;
};

// The collection of open shell windows. Calls never block on the desktop.
class ShellWindows {
 public:
  virtual ~ShellWindows() = default;
  virtual std::int32_t Count() = 0;
  // The windows in the collection's enumeration order.
  virtual std::vector<std::shared_ptr<ShellWindow>> Items() = 0;
};

using ShellWindowsFactory = std::function<std::unique_ptr<ShellWindows>()>;

// The composition installs the backend's factory. Without one, the collection
// holds no windows.
void SetShellWindowsFactory(ShellWindowsFactory factory);
// Fails where the backend cannot exist (for instance no session bus).
std::unique_ptr<ShellWindows> CreateShellWindows();

}  // namespace platform
