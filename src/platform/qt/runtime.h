#pragma once

#include <QPointer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/runtime.h"

class QMessageBox;

namespace platform::qt {

// The window runtime over Qt's event loop. Made before the QApplication, so
// that the argument string is the process's own, untouched by Qt's options.
class QtRuntime final : public platform::Runtime {
 public:
  // `exit` ends the process; the default flushes nothing more and calls _exit.
  QtRuntime(int argc, char** argv, std::function<void(int)> exit = {});

  // Runs the event loop at most once per kYieldSlice; a yield in between
  // returns at once, with no system call. A click is thus served within a
  // slice and one file of a scan; a close request, which asks for the loop
  // (LoopAtNextYield), within one file.
  void DoEvents() override;
  static constexpr std::chrono::microseconds kYieldSlice{1000};
  // The next yield runs the loop whatever the slice. Safe from a signal
  // handler and from any thread.
  static void LoopAtNextYield();
  // Serves what is waiting; the work itself is waited for a slice at a
  // time. A close request meanwhile ends the process.
  bool WaitForWork(std::chrono::steady_clock::time_point deadline) override;
  std::string CommandLine() override;
  std::filesystem::path ProgramFolder() override;
  void MsgBox(const std::string& prompt, const std::string& title) override;
  [[noreturn]] void End(int status) override;

  // The window went away: leave the main loop, and end at the next yield of
  // whatever still runs (a scan inside a yield).
  void EndAtNextYield(int status);
  bool Ending() const { return ending_; }
  int EndStatus() const { return endStatus_; }
  // Closes an open message box as its OK would; false when none is open.
  bool DismissMessageBox();

 private:
  std::string arguments_;
  std::function<void(int)> exit_;
  QPointer<QMessageBox> box_;
  bool ending_ = false;
  int endStatus_ = 0;
  // One pass of the event loop, and when it ended.
  void Pass();
  std::chrono::steady_clock::time_point lastLoop_{};
};

// Ends the process at once: flushes the standard streams, then _exit.
[[noreturn]] void ExitNow(int status);

}  // namespace platform::qt
