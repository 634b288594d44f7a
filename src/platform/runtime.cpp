#include "platform/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/failure.h"

namespace platform {

namespace {
Runtime* installed = nullptr;
std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

struct Signal {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t generation = 0;
  Runtime* waiting = nullptr;  // the runtime whose loop waits now
};
Signal& signal() {
  static Signal s;
  return s;
}

std::mutex& WarnMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::uint64_t WorkSeen() {
  Signal& s = signal();
  const std::lock_guard lock(s.mutex);
  return s.generation;
}

void SignalWork() {
  Signal& s = signal();
  const std::lock_guard lock(s.mutex);
  ++s.generation;
  s.changed.notify_all();
  // Only while its loop waits: a runtime gone since is never reached.
  if (s.waiting != nullptr) s.waiting->WakeUp();
}

void WaitForWork(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  Signal& s = signal();
  Runtime* const runtime = installed;
  {
    const std::lock_guard lock(s.mutex);
    if (s.generation != seen) return;
    s.waiting = runtime;
  }
  const bool served = runtime != nullptr && runtime->WaitForWork(deadline);
  std::unique_lock lock(s.mutex);
  s.waiting = nullptr;
  // With a loop to serve, no longer than a slice: clicks and close requests wait no longer.
  const auto until = runtime != nullptr ? std::min(deadline, std::chrono::steady_clock::now() + kWorkSlice) : deadline;
  if (!served) s.changed.wait_until(lock, until, [&] { return s.generation != seen; });
}

void SetRuntime(Runtime* runtime) { installed = runtime; }

Runtime& CurrentRuntime() {
  if (installed == nullptr) Fail("no window runtime");
  return *installed;
}

void DoEvents() {
  if (installed != nullptr) installed->DoEvents();
}

void Warn(const std::string& line) {
  const std::lock_guard lock(WarnMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::fprintf(stderr, "velmorix: %s\n", line.c_str());
  std::fflush(stderr);
}

void SetWarningSink(std::function<void(const std::string&)> sink) {
  const std::lock_guard lock(WarnMutex());
  Sink() = std::move(sink);
}

}  // namespace platform
