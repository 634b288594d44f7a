#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace platform {

// The window runtime's process-level services. One instance is installed by
// the composition (main.cpp) or by a test; the core reaches it through the
// free functions below.
class Runtime {
 public:
  virtual ~Runtime() = default;

  // Handles every waiting message (timer ticks, clicks, repaints), then returns.
  virtual void DoEvents() = 0;
  // Serves the message loop until something comes (a message, WakeUp) or the
  // deadline passes, then returns true; false where it only served what was
  // waiting, and the caller then waits for the work a slice at most
  // (kWorkSlice) before it serves the loop again.
  virtual bool WaitForWork(std::chrono::steady_clock::time_point deadline) {
    static_cast<void>(deadline);
    return false;
  }
  // Ends a WaitForWork of the window's thread; called from any thread.
  virtual void WakeUp() {}
  // The command line without the program's own name and the blanks after it.
  virtual std::string CommandLine() = 0;
  // The folder of the program's executable file.
  virtual std::filesystem::path ProgramFolder() = 0;
  // A modal message box with an OK button only and no icon.
  virtual void MsgBox(const std::string& prompt, const std::string& title) = 0;
  // Ends the process at once; no handler of the window runs.
  [[noreturn]] virtual void End(int status) = 0;
};

void SetRuntime(Runtime* runtime);
// Fails when no runtime is installed.
Runtime& CurrentRuntime();

// Yields to the message loop of the installed runtime; without one there is
// nothing waiting and it returns at once.
void DoEvents();

// Work done off the window's thread (a file read ahead of the scan) is
// handed over thus: the worker calls SignalWork; the window's thread reads
// WorkSeen, looks for the work, and if it is not there yet calls
// WaitForWork with what it read, which serves the message loop meanwhile
// and returns once any work was signalled since, or at the deadline.
std::uint64_t WorkSeen();
inline constexpr std::chrono::microseconds kWorkSlice{1000};
void SignalWork();
void WaitForWork(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

// One line on standard error (the journal under systemd), for what the user
// must learn although nothing is shown: a branch the walk left out. The
// line is display text already (see DisplayText); a test may take the
// lines instead. Safe from any thread.
void Warn(const std::string& line);
void SetWarningSink(std::function<void(const std::string&)> sink);

}  // namespace platform
