// Placeholder until the watcher lands: a collection with no windows.
#include "platform/qt/dbus_shell_windows.h"

namespace platform::qt {
ShellWindowsFactory DBusShellWindowsFactory() { return {}; }
}  // namespace platform::qt
