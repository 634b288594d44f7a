// The composition for Windows: the native window, the shell's window list
// and the Win32 runtime around the same Form1.
#include "app/Form1.h"
#include "platform/arrivals.h"
#include "platform/event_log.h"
#include "platform/failure.h"
#include "platform/read_ahead.h"
#include "platform/signature_watch.h"
#include "platform/win32/folder_watch.h"
#include "platform/win32/ui/native_window.h"

int main() {
  platform::win32ui::NativeRuntime runtime;
  platform::SetRuntime(&runtime);
  // The scan's readers, for as long as the window runs.
  const platform::ReaderPool readers;
  // The record of detections, holds and the user's answers: the Application log.
  const std::unique_ptr<platform::EventLog> record = platform::CreateSystemEventLog();
  platform::SetEventLog(record.get());
  platform::SetShellWindowsFactory([] { return platform::win32ui::CreateNativeShellWindows(); });
  // Files that arrive in the shown folders' trees, checked at each tick.
  platform::win32native::DirectoryWatch arrivals;
  platform::SetFolderWatch(&arrivals);
  // A new signature file put in place is read off the window's thread and
  // taken in at a tick or between two files.
  platform::SetSignatureWatchFactory(platform::NativeSignatureWatch);
  auto window = platform::win32ui::CreateAlertWindow();
  app::Form1 form(*window, runtime);
  window->SetEvents(&form);
  // A close request inside a scan's yield ends the process there.
  runtime.EndInYields();
  platform::Guarded([&] { form.Form_Load(); });
  // Ended at once: no destructor waits for a thread that a share holds.
  runtime.End(runtime.Run());
}
