#pragma once

#include "platform/shell_windows.h"

namespace platform::qt {

// The shell window collection over the file manager's window list on the
// session bus. The factory fails (gives no collection) without a session bus.
ShellWindowsFactory DBusShellWindowsFactory();

}  // namespace platform::qt
