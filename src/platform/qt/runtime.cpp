#include "platform/qt/runtime.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QMessageBox>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "platform/event_log.h"
#include "platform/failure.h"

namespace platform::qt {

void ExitNow(int status) {
  platform::FlushEventLog();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

QtRuntime::QtRuntime(int argc, char** argv, std::function<void(int)> exit) : exit_(std::move(exit)) {
  for (int i = 1; i < argc; ++i) {
    if (i > 1) arguments_ += ' ';
    arguments_ += argv[i];
  }
}

namespace {
// Lock-free, so that a signal handler may set it.
std::atomic<bool> loopWanted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
}  // namespace

void QtRuntime::LoopAtNextYield() { loopWanted.store(true, std::memory_order_relaxed); }

void QtRuntime::DoEvents() {
  if (ending_) End(endStatus_);
  // One pass of the loop (a poll and the dispatch) costs about as much as the
  // file a scan takes up after it; the clock is read without a system call.
  const auto now = std::chrono::steady_clock::now();
  if (now - lastLoop_ < kYieldSlice && !loopWanted.load(std::memory_order_relaxed)) return;
  loopWanted.store(false, std::memory_order_relaxed);
  Pass();
}

void QtRuntime::Pass() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  lastLoop_ = std::chrono::steady_clock::now();
}

bool QtRuntime::WaitForWork(std::chrono::steady_clock::time_point deadline) {
  static_cast<void>(deadline);
  // What is waiting is served now; the caller then waits for the work a
  // slice at most, so that what comes meanwhile waits no longer than that.
  if (ending_) End(endStatus_);
  Pass();
  if (ending_) End(endStatus_);
  return false;
}

std::string QtRuntime::CommandLine() { return arguments_; }

std::filesystem::path QtRuntime::ProgramFolder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) Fail("cannot find the program's folder: " + ec.message());
  return exe.parent_path();
}

void QtRuntime::MsgBox(const std::string& prompt, const std::string& title) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(title), QString::fromUtf8(prompt), QMessageBox::Ok);
  box_ = &box;
  box.exec();
  box_ = nullptr;
}

void QtRuntime::End(int status) {
  if (exit_) exit_(status);
  ExitNow(status);
}

void QtRuntime::EndAtNextYield(int status) {
  ending_ = true;
  endStatus_ = status;
  QCoreApplication::exit(status);
}

bool QtRuntime::DismissMessageBox() {
  if (box_.isNull()) return false;
  box_->done(QMessageBox::Ok);
  return true;
}

}  // namespace platform::qt
