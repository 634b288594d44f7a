#include "platform/qt/runtime.h"

#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "platform/failure.h"

namespace platform::qt {

void ExitNow(int status) {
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
  if (dispatcher_.load(std::memory_order_relaxed) == nullptr) dispatcher_.store(QAbstractEventDispatcher::instance());
  // One pass of the loop (a poll and the dispatch) costs about as much as the
  // file a scan takes up after it; the clock is read without a system call.
  const auto now = std::chrono::steady_clock::now();
  if (now - lastLoop_ < kYieldSlice && !loopWanted.load(std::memory_order_relaxed)) return;
  loopWanted.store(false, std::memory_order_relaxed);
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  lastLoop_ = std::chrono::steady_clock::now();
}

bool QtRuntime::WaitForWork(std::chrono::steady_clock::time_point deadline) {
  if (ending_) End(endStatus_);
  // Kept from the first wait on: a wake-up given before the loop waits ends the wait at once.
  QAbstractEventDispatcher* const dispatcher = QAbstractEventDispatcher::instance();
  if (dispatcher == nullptr) return false;
  dispatcher_.store(dispatcher);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Nothing else may come: a timer ends the wait at the deadline.
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  if (left.count() > 0) timer.start(static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30)));
  QCoreApplication::processEvents(left.count() > 0 ? QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents
                                                   : QEventLoop::AllEvents);
  lastLoop_ = std::chrono::steady_clock::now();
  if (ending_) End(endStatus_);
  return true;
}

void QtRuntime::WakeUp() {
  if (QAbstractEventDispatcher* const dispatcher = dispatcher_.load()) dispatcher->wakeUp();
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
