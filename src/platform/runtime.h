#pragma once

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

// One line on standard error (the journal under systemd), for what the user
// must learn although nothing is shown: a branch the walk left out. The
// line is display text already (see DisplayText); a test may take the
// lines instead.
void Warn(const std::string& line);
void SetWarningSink(std::function<void(const std::string&)> sink);

}  // namespace platform
