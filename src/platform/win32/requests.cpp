// Cancellable requests: each thread's cancel, and the helpers that make a
// folder's requests for the window's thread.
#include "platform/win32/requests.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "platform/win32/folder_handle.h"

namespace platform::win32native {

RequestCalls RealCalls() {
  RequestCalls calls{};
  calls.openRelative = OpenRelative;
  calls.readFile = ::ReadFile;
  calls.getAttributes = ::GetFileAttributesW;
  calls.createFile = ::CreateFileW;
  calls.findFirst = ::FindFirstFileW;
  calls.findNext = ::FindNextFileW;
  // Looked up: Windows XP has no CancelSynchronousIo.
  calls.cancelIo = reinterpret_cast<::BOOL(WINAPI*)(::HANDLE)>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CancelSynchronousIo")));
  return calls;
}

RequestCalls& Calls() {
  static RequestCalls calls = RealCalls();
  return calls;
}

ThreadCancel::ThreadCancel() {
  const ::HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, ::GetCurrentThread(), self, &thread_, 0, FALSE, DUPLICATE_SAME_ACCESS))
    thread_ = nullptr;
}

ThreadCancel::~ThreadCancel() {
  if (thread_ != nullptr) ::CloseHandle(thread_);
}

void ThreadCancel::Cancel() {
  // The flag first: a request between two calls makes no further one.
  cancelled_.store(true);
  const auto cancelIo = Calls().cancelIo;
  if (thread_ != nullptr && cancelIo != nullptr) cancelIo(thread_);
}

const std::shared_ptr<ThreadCancel>& CancelOfThisThread() {
  thread_local const std::shared_ptr<ThreadCancel> mine = std::make_shared<ThreadCancel>();
  return mine;
}

namespace {

struct Job {
  std::function<void()> run;
  std::atomic<bool> done{false};
};

struct Helper {
  std::shared_ptr<ThreadCancel> cancel;
  std::shared_ptr<Job> job;  // the one it runs
  bool leftBehind = false;
};

struct Helpers {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::shared_ptr<Job>> queue;
  std::vector<std::shared_ptr<Helper>> running;
  std::size_t live = 0;  // helpers serving
  std::size_t idle = 0;
  std::size_t left = 0;  // helpers left behind
};

// Never destroyed: a helper left behind may come back as the process ends.
Helpers& helpers() {
  static Helpers* h = new Helpers;
  return *h;
}

constexpr std::size_t kHelpers = 1;

void Serve(std::shared_ptr<Helper> self) {
  Helpers& h = helpers();
  std::unique_lock lock(h.mutex);
  self->cancel = CancelOfThisThread();
  for (;;) {
    if (h.queue.empty()) {
      ++h.idle;
      h.work.wait(lock, [&] { return !h.queue.empty(); });
      --h.idle;
    }
    self->job = std::move(h.queue.front());
    h.queue.pop_front();
    self->cancel->Rearm();
    const std::shared_ptr<Job> job = self->job;
    lock.unlock();
    try {
      job->run();
    } catch (...) {
      // A request that cannot finish (no memory) leaves its result unmade.
    }
    job->done.store(true);
    SignalWork();
    lock.lock();
    self->job = nullptr;
    if (self->leftBehind) {
      // Back from a request given up: serves on only where nobody took its place.
      --h.left;
      if (h.live >= kHelpers) {
        std::erase(h.running, self);
        return;
      }
      self->leftBehind = false;
      ++h.live;
    }
  }
}

// One more helper, while few are left behind.
bool SpawnLocked(Helpers& h) {
  if (h.live + h.left >= kHelpers + CurrentReadAheadLimits().leftBehind) return false;
  auto helper = std::make_shared<Helper>();
  try {
    std::thread(Serve, helper).detach();
  } catch (const std::system_error&) {
    return false;
  }
  h.running.push_back(std::move(helper));
  ++h.live;
  return true;
}

}  // namespace

bool AskInTime(std::function<void()> request) {
  Helpers& h = helpers();
  const auto patience = CurrentReadAheadLimits().patience;
  auto job = std::make_shared<Job>();
  job->run = std::move(request);
  {
    const std::lock_guard lock(h.mutex);
    // A busy helper takes the job next; one more only where every helper
    // has one waiting already (a request asked inside another's wait).
    if (h.idle == 0 && h.queue.size() >= h.live) SpawnLocked(h);
    // Every helper stuck and none to be had: not tried.
    if (h.live == 0) return false;
    h.queue.push_back(job);
    h.work.notify_one();
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const std::uint64_t seen = WorkSeen();
    if (job->done.load()) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    WaitForWork(seen, deadline);
  }
  const std::lock_guard lock(h.mutex);
  if (job->done.load()) return true;
  if (std::erase(h.queue, job) > 0) return false;
  for (const std::shared_ptr<Helper>& helper : h.running)
    if (helper->job == job && !helper->leftBehind) {
      helper->leftBehind = true;
      --h.live;
      ++h.left;
      helper->cancel->Cancel();
    }
  return false;
}

std::size_t HelpersLeftBehind() {
  Helpers& h = helpers();
  const std::lock_guard lock(h.mutex);
  return h.left;
}

}  // namespace platform::win32native
