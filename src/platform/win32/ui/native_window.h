#pragma once

// The native alert window: a top-level Win32 window with the common
// controls, laid out as the form's layout gives in twips, and the runtime
// (message loop, yield, message box, command line, program folder).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime.h"
#include "platform/shell_windows.h"
#include "platform/window.h"

namespace platform::win32ui {

// Creates the alert window, hidden, with its controls and with Timer1
// running. Fails when the window cannot be made.
std::unique_ptr<AlertWindow> CreateAlertWindow();

// What a test may do to the native window beyond the core's view of it.
struct WindowProbe {
  // Sends a click to "Check All", "Clean Check" or "Ignore" as the user would.
  static void ClickCheck1(AlertWindow& w);
  static void ClickCommand1(AlertWindow& w);
  static void Clickkvbutton1(AlertWindow& w);
  // Sends the window a close request (WM_CLOSE).
  static void RequestClose(AlertWindow& w);
  // Resizes the outer frame to `width` by `height` pixels as a drag would.
  static void DragFrame(AlertWindow& w, int width, int height);
  // Outer size in pixels, and whether the window still exists.
  static void OuterSize(AlertWindow& w, int& width, int& height);
  static bool Exists(AlertWindow& w);
  static bool Check1Ticked(AlertWindow& w);
  // Saves the window's client area as a 24-bit BMP file.
  static bool SaveBitmap(AlertWindow& w, const std::filesystem::path& bmp);

  // The clock of the quiet moment after the window comes up (KeyGuard).
  static void SetKeyClock(AlertWindow& w, std::function<std::chrono::steady_clock::time_point()> now);
  enum class Control { Text1, Command1, Kvbutton1, Check1, Lv };
  static void Focus(AlertWindow& w, Control c);
  static bool Focused(AlertWindow& w, Control c);
  // A key's press, its character and its release, sent to the focused
  // control as the keyboard sends them.
  static void PressKey(AlertWindow& w, unsigned virtualKey);
  // Makes a row (from 1) the list's focused one, which Space ticks.
  static void FocusRow(AlertWindow& w, int row);
  // A row's path as the list shows it, in its column.
  static std::string ShownPath(AlertWindow& w, int row);
};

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
