#include "platform/runtime.h"

#include <algorithm>
#include <atomic>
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
  std::atomic<std::uint64_t> generation{0};
  std::atomic<int> awaiting{0};  // threads in WaitForWork
  Runtime* waiting = nullptr;    // the runtime whose loop waits now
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

std::uint64_t WorkSeen() { return signal().generation.load(); }

void SignalWork() {
  Signal& s = signal();
  // A worker hands over file after file: with nobody waiting, the count is
  // all. A waiter counts itself before it looks at the count, so that either
  // it sees this change or this sees it waiting.
  s.generation.fetch_add(1);
  if (s.awaiting.load() == 0) return;
  const std::lock_guard lock(s.mutex);
  s.changed.notify_all();
  // Only while its loop waits: a runtime gone since is never reached.
  if (s.waiting != nullptr) s.waiting->WakeUp();
}

void WaitForWork(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  Signal& s = signal();
  Runtime* const runtime = installed;
  s.awaiting.fetch_add(1);
  {
    const std::lock_guard lock(s.mutex);
    if (s.generation.load() != seen) {
      s.awaiting.fetch_sub(1);
      return;
    }
    s.waiting = runtime;
  }
  const bool served = runtime != nullptr && runtime->WaitForWork(deadline);
  std::unique_lock lock(s.mutex);
  s.waiting = nullptr;
  // With a loop to serve, no longer than a slice: clicks and close requests wait no longer.
  const auto until =
      runtime != nullptr ? std::min(deadline, std::chrono::steady_clock::now() + kWorkSlice) : deadline;
  if (!served) s.changed.wait_until(lock, until, [&] { return s.generation.load() != seen; });
  s.awaiting.fetch_sub(1);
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
