/*
 * Serves the window's thread: Run is the blocking message loop, while DoEvents and WaitForWork
 * pump the same queue from inside running code. WakeUp posts a thread message to end a wait. A
 * WM_QUIT met in a yield is put back for Run, unless EndInYields was called, in which case End
 * flushes the event log and exits with its status. It also gives the command line's arguments, the
 * program's folder and a plain message box.
 */
#include "platform/win32/ui/native_window.h"

#include <algorithm>
#include <chrono>

#include "platform/event_log.h"
#include "platform/failure.h"
#include "platform/win32/native.h"

namespace platform::win32ui {

NativeRuntime::NativeRuntime() : thread_(::GetCurrentThreadId()) {}

bool NativeRuntime::WaitForWork(std::chrono::steady_clock::time_point deadline) {
  // Rounding up makes 0.2 ms left wait 1 ms rather than not at all; the cap keeps the timeout
  // below INFINITE.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // MWMO_INPUTAVAILABLE also ends the wait for input already queued but seen before. The queue is
  // served whether or not any time is left.
  if (left.count() > 0)
    ::MsgWaitForMultipleObjectsEx(
        0, nullptr, static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(left.count(), 0x7FFFFFFF)),
        QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  DoEvents();
  return true;
}

// A message with no window: it ends the wait and is dispatched to nobody.
void NativeRuntime::WakeUp() { ::PostThreadMessageW(thread_, WM_NULL, 0, 0); }

void NativeRuntime::DoEvents() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      if (endInYields_) End(static_cast<int>(msg.wParam));
      // The loop owns the end of the process; leave the message for it.
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

// For example, "C:\a b\p.exe" followed by -x gives "-x", and p.exe -x y gives "-x y". A quote left
// unclosed makes the whole line the name and gives an empty string.
std::string ArgumentString(const std::wstring& commandLine) {
  std::size_t i = 0;
  // The program's name, quoted or not, as the system's own parser takes it.
  if (i < commandLine.size() && commandLine[i] == L'"') {
    ++i;
    while (i < commandLine.size() && commandLine[i] != L'"') ++i;
    if (i < commandLine.size()) ++i;
  } else {
    while (i < commandLine.size() && commandLine[i] != L' ' && commandLine[i] != L'\t') ++i;
  }
  while (i < commandLine.size() && (commandLine[i] == L' ' || commandLine[i] == L'\t')) ++i;
  return win32native::Narrow(std::wstring_view(commandLine).substr(i));
}

std::string NativeRuntime::CommandLine() { return ArgumentString(::GetCommandLineW()); }

std::filesystem::path NativeRuntime::ProgramFolder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) Fail("cannot find the program's file");
    // A count equal to the size means the path was cut, so the buffer doubles, from 260 to 520,
    // and the call is tried again.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // parent_path keeps the backslash of a drive's root ("C:\").
  return std::filesystem::path(buf).parent_path();
}

void NativeRuntime::MsgBox(const std::string& prompt, const std::string& title) {
  ::MessageBoxW(nullptr, win32native::Widen(prompt).c_str(), win32native::Widen(title).c_str(), MB_OK);
}

// The event log is flushed first because nothing here runs after ExitProcess.
void NativeRuntime::End(int status) {
  FlushEventLog();
  ::ExitProcess(static_cast<UINT>(status));
}

// The result is the WM_QUIT's exit code. An error return of -1 also ends the loop.
int NativeRuntime::Run() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

}  // namespace platform::win32ui
