/*
 * Turns SIGTERM, SIGINT and SIGHUP into one call of the stored callback on the Qt event loop
 * through a self-pipe. The signal handler only writes a byte into a nonblocking pipe. A socket
 * notifier on the pipe's read end wakes the loop, which drains every pending byte and calls the
 * callback once. The pipe is process-wide and made only by the first instance. The destructor puts
 * the default handlers back.
 */
#include "platform/qt/close_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>

#include "platform/qt/runtime.h"

namespace platform::qt {

namespace {

int pipeFds[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void OnCloseSignal(int) {
  // The handler's write may change errno, so it is restored to keep the interrupted code's errno
  // intact.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], &byte, 1);
  // A scan's next yield looks at the pipe without waiting for its slice.
  QtRuntime::LoopAtNextYield();
  errno = saved;
}

}  // namespace

CloseOnSignals::CloseOnSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { Drain(); });
  struct sigaction action {};
  action.sa_handler = OnCloseSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : kSignals) ::sigaction(s, &action, nullptr);
}

CloseOnSignals::~CloseOnSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) ::sigaction(s, &action, nullptr);
}

void CloseOnSignals::Drain() {
  char bytes[64];
  bool any = false;
  while (::read(pipeFds[0], bytes, sizeof bytes) > 0) any = true;
  if (!any || !onSignal_) return;
  try {
    onSignal_();
  } catch (...) {
    // Nothing leaves the event loop.
  }
}

}  // namespace platform::qt
