// The step threads: a few, kept for the process, each with its own reader
// process, taking the window's thread's steps one at a time. A thread whose
// step was given up is not waited for: it is left behind, stuck on a socket
// whose process is stuck in the kernel, and rejoins once that answers.
#include "platform/posix/folder_steps.h"

#include <fcntl.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/read_ahead.h"
#include "platform/runtime.h"

namespace platform::posix {

namespace {

using Clock = std::chrono::steady_clock;

enum State : int { kWaiting, kRunning, kDone, kGivenUp };

struct Job {
  std::function<void(ReaderProcess&)> step;
  std::uint64_t device = 0;
  std::string where;
  std::atomic<int> state{kWaiting};
};

// Threads serving or waiting, and threads left behind, at most: a file
// system that does not answer holds no more of the process.
constexpr std::size_t kThreads = 2;
constexpr std::size_t kLeftBehind = 4;

struct Steps {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::shared_ptr<Job>> jobs;
  std::size_t idle = 0;
  std::size_t live = 0;
  std::size_t left = 0;
  std::map<std::uint64_t, std::size_t> stuck;  // threads stuck, by device
  // Folders with threads stuck on them: a shown folder, whose device is not
  // known before its open, is tried again each tick and must not take a
  // thread each time.
  std::map<std::string, std::size_t> stuckAt;
};

// Whether `where` is a folder stuck, or lies below one.
bool BelowStuckLocked(const Steps& s, const std::string& where) {
  for (const auto& [at, threads] : s.stuckAt)
    if (where.compare(0, at.size(), at) == 0 && (where.size() == at.size() || where[at.size()] == '/'))
      return true;
  return false;
}

// Never destroyed: a thread left behind may come back while the process ends.
Steps*& current() {
  static Steps* s = [] {
    // The child of a fork has none of the threads: steps of its own. The
    // old state may be locked by a thread that is not there, and is left.
    ::pthread_atfork(nullptr, nullptr, [] { current() = new Steps; });
    return new Steps;
  }();
  return s;
}
Steps& steps() { return *current(); }

void Serve();

bool SpawnLocked(Steps& s) {
  if (s.live >= kThreads || s.live + s.left >= kThreads + kLeftBehind) return false;
  try {
    std::thread(Serve).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++s.live;
  return true;
}

void Serve() {
  Steps& s = steps();
  ReaderProcess& process = ReaderProcess::OfThisThread();
  std::unique_lock lock(s.mutex);
  for (;;) {
    while (s.jobs.empty()) {
      ++s.idle;
      s.work.wait(lock);
      --s.idle;
    }
    const std::shared_ptr<Job> job = std::move(s.jobs.front());
    s.jobs.pop_front();
    int expected = kWaiting;
    if (!job->state.compare_exchange_strong(expected, kRunning)) continue;
    lock.unlock();
    job->step(process);
    expected = kRunning;
    const bool inTime = job->state.compare_exchange_strong(expected, kDone);
    if (inTime) SignalWork();
    lock.lock();
    if (inTime) continue;
    // Back from a step given up: its file system answers again.
    --s.left;
    ++s.live;
    std::string line;
    const auto at = s.stuckAt.find(job->where);
    const bool folderBack = at != s.stuckAt.end() && --at->second == 0;
    if (folderBack) s.stuckAt.erase(at);
    const auto it = s.stuck.find(job->device);
    const bool deviceBack = job->device != 0 && it != s.stuck.end() && --it->second == 0;
    if (deviceBack) s.stuck.erase(it);
    if (job->device != 0 ? deviceBack : folderBack) line = job->where + " answers again";
    if (!line.empty()) {
      lock.unlock();
      Warn(line);
      lock.lock();
    }
  }
}

}  // namespace

bool AskReader(std::uint64_t device, const std::string& where, std::function<void(ReaderProcess&)> step) {
  Steps& s = steps();
  auto job = std::make_shared<Job>();
  job->step = std::move(step);
  job->device = device;
  job->where = where;
  {
    const std::lock_guard lock(s.mutex);
    // Its file system does not answer: not asked, nobody more stuck.
    if (device != 0 && s.stuck.contains(device)) return false;
    if (BelowStuckLocked(s, where)) return false;
    if (s.idle == 0 && !SpawnLocked(s) && s.live == 0) return false;
    s.jobs.push_back(job);
    s.work.notify_one();
  }
  const Clock::time_point deadline = Clock::now() + CurrentReadAheadLimits().patience;
  for (;;) {
    const std::uint64_t seen = WorkSeen();
    if (job->state.load() == kDone) return true;
    if (Clock::now() >= deadline) break;
    WaitForWork(seen, deadline);
  }
  int expected = kWaiting;
  // Never begun (its thread was busy): nobody is stuck on it.
  if (job->state.compare_exchange_strong(expected, kGivenUp)) return false;
  expected = kRunning;
  if (!job->state.compare_exchange_strong(expected, kGivenUp)) return true;
  bool first = true;
  {
    const std::lock_guard lock(s.mutex);
    --s.live;
    ++s.left;
    // By device where it is known; by folder too, for the opens at or below
    // it whose device is not known yet.
    const bool firstAt = s.stuckAt[where]++ == 0;
    first = device != 0 ? s.stuck[device]++ == 0 : firstAt;
  }
  if (first) Warn(where + " does not answer");
  return false;
}

bool OpenByReader(StepOpen how, int dir, const std::string& top, const std::string& path, FolderUse use,
                  const FileIdentity* identity, std::uint64_t device, const std::string& where,
                  OpenedFolder& out) {
  // Kept by the step itself, which may outlive this call.
  struct Open {
    UniqueFd dir;
    std::string top, path;
    FileIdentity identity;
    bool checked = false, told = false;
    OpenedFolder out;
  };
  auto o = std::make_shared<Open>();
  if (dir >= 0) {
    o->dir = UniqueFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!o->dir) {
      out = OpenedFolder{};
      out.error = errno;
      return true;
    }
  }
  o->top = top;
  o->path = path;
  if (identity != nullptr) {
    o->identity = *identity;
    o->checked = true;
  }
  if (!AskReader(device, where, [o, how, use](ReaderProcess& p) {
        o->told =
            p.Open(how, o->dir.get(), o->top, o->path, use, o->checked ? &o->identity : nullptr, o->out);
      }))
    return false;
  if (!o->told) o->out.error = EAGAIN;
  out = std::move(o->out);
  return true;
}

std::size_t StepsLeftBehind() {
  Steps& s = steps();
  const std::lock_guard lock(s.mutex);
  return s.left;
}

}  // namespace platform::posix
