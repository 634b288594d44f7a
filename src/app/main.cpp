// The composition: the Qt window runtime, the alert window and the code
// behind it, and the platform's backends.
#include <sys/auxv.h>

#include <QApplication>
#include <cstdio>
#include <string>

#include "app/Form1.h"
#include "platform/qt/alert_window.h"
#include "platform/qt/close_signals.h"
#include "platform/qt/dbus_shell_windows.h"
#include "platform/qt/folder_watch_reader.h"
#include "platform/qt/runtime.h"
#include "platform/runtime.h"
#include "platform/shell_windows.h"
#include "platform/window.h"
#include "platform/winfile.h"

int main(int argc, char** argv) {
  // Setuid, setgid or file capabilities: Qt loads plugins named by the
  // caller's environment, so a raised monitor runs the caller's code with
  // those rights. Checked before any Qt object exists.
  if (::getauxval(AT_SECURE) != 0) {
    std::fprintf(stderr,
                 "velmorix: refusing to start with raised privileges (setuid, setgid or file capabilities); "
                 "run it as the desktop user, holds come from the hold service velmorix-holdd\n");
    return 1;
  }
  // Taken before Qt removes its own options from the arguments.
  platform::qt::QtRuntime runtime(argc, argv);
  QApplication application(argc, argv);
  // The process ends when the alert window unloads, shown or not.
  QApplication::setQuitOnLastWindowClosed(false);

  platform::qt::QtAlertWindow window;
  app::Form1 form(window, runtime);
  window.SetEvents(&form);
  window.SetOnUnloaded([&runtime] { runtime.EndAtNextYield(0); });
  platform::SetRuntime(&runtime);
  platform::SetForm1(&window);
  platform::SetShellWindowsFactory(platform::qt::DBusShellWindowsFactory());

  std::string why;
  if (!platform::StartKernelHolds(&why))
    std::fprintf(
        stderr,
        "velmorix: held files stay readable to other programs (%s); start the hold service "
        "velmorix-holdd (systemctl start velmorix-holdd.socket, or as root: velmorix-holdd --socket PATH "
        "and VELMORIX_HOLDD_SOCKET=PATH for the monitor)\n",
        why.c_str());

  // Files that arrive in the shown folders' trees, checked at each tick.
  const auto arrivals = platform::qt::StartFolderWatch();

  // A close request from outside: it dismisses the message box of a rejected
  // start, and otherwise closes the window, hidden or shown.
  platform::qt::CloseOnSignals closeRequests([&] {
    if (!runtime.DismissMessageBox()) window.RequestClose();
  });

  window.Load();
  if (!runtime.Ending()) QApplication::exec();
  runtime.End(runtime.EndStatus());
}
