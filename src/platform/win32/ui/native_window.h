#pragma once

// The native alert window: a top-level Win32 window with the common
// controls, laid out as the form's layout gives in twips, and the runtime
// (message loop, yield, message box, command line, program folder).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/runtime.h"
#include "platform/shell_windows.h"
#include "platform/window.h"

namespace platform::win32ui {

// Creates the alert window, hidden, with its controls and with Timer1
// running. Fails when the window cannot be made.
std::unique_ptr<AlertWindow> CreateAlertWindow();

class NativeRuntime final : public Runtime {
 public:
  NativeRuntime();
  void DoEvents() override;
  // Waits for a message, a WakeUp or the deadline, then serves the loop.
  bool WaitForWork(std::chrono::steady_clock::time_point deadline) override;
  void WakeUp() override;
  std::string CommandLine() override;
  std::filesystem::path ProgramFolder() override;
  void MsgBox(const std::string& prompt, const std::string& title) override;
  [[noreturn]] void End(int status) override;

  // Runs the message loop until the last window is gone; gives the exit code.
  int Run();
  // From now on a quit met inside a yield (the window closed in the middle
  // of a scan) ends the process at once with its status: the scan, and a
  // share it waits on, hold nothing up.
  void EndInYields() { endInYields_ = true; }

 private:
  unsigned long thread_;  // the window's thread, which the wake-up message goes to
  bool endInYields_ = false;
};

// The command line without the program's name and the blanks after it.
std::string ArgumentString(const std::wstring& commandLine);

// The shell's own ShellWindows collection (COM on the calling thread).
std::unique_ptr<ShellWindows> CreateNativeShellWindows();

}  // namespace platform::win32ui
