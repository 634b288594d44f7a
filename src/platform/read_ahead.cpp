// The readers: one pool of threads for the process, kept between scans, so
// that a tree of many small folders starts no thread per folder. Each
// listing being read is a session with a ring of `ahead` slots; readers take
// its files in order into the ring, the window's thread takes them out in
// the same order. A read that does not finish in time is given up: its
// reader is left behind in the kernel, replaced while few are, and the
// file system it is stuck on is not read again until it comes back.
#include "platform/read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/codepage.h"
#include "platform/runtime.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

struct Slot {
  enum class State { kEmpty, kReading, kDone };
  State state = State::kEmpty;
  Clock::time_point began{};
  std::uint64_t token = 0;  // the read in it, told apart from one left behind
  FileRead result;
};

struct Session {
  std::shared_ptr<const FileReader> reader;
  WindowPlan plan;
  const FileList::string_type* names = nullptr;  // read only while not closed
  std::size_t nameAt = 0;                        // where the next name begins
  std::size_t count = 0;
  std::size_t issued = 0;  // files handed to readers (or skipped)
  std::size_t turn = 0;    // files taken by the window's thread
  std::vector<Slot> ring;
  std::uint64_t device = 0;
  std::string where;
  bool closed = false;
};

// A file system with readers stuck on it.
struct Stuck {
  std::size_t readers = 0;
  std::string where;
};

struct Pool {
  std::mutex mutex;
  std::condition_variable work;  // readers wait here
  std::deque<std::shared_ptr<Session>> sessions;
  std::size_t live = 0;  // readers serving sessions
  std::size_t waiting = 0;  // readers waiting for work
  std::size_t left = 0;  // readers left behind in the kernel
  std::map<std::uint64_t, Stuck> stuck;  // by device
  std::set<std::uint64_t> abandoned;     // tokens of the reads left behind
  std::uint64_t nextToken = 1;
  ReadAheadLimits limits;
};

// Never destroyed: a reader left behind may come back while the process ends.
Pool*& current() {
  static Pool* p = new Pool;
  return p;
}
Pool& pool() { return *current(); }

// The next file of the session into its slot; its name into `name`.
Slot& IssueLocked(Pool& p, Session& s, FileList::string_type& name) {
  const FileList::string_type& names = *s.names;
  const std::size_t end = names.find(FileList::value_type{}, s.nameAt);
  name.assign(names, s.nameAt, end - s.nameAt);
  s.nameAt = end + 1;
  Slot& slot = s.ring[s.issued % s.ring.size()];
  ++s.issued;
  slot.state = Slot::State::kReading;
  slot.began = Clock::now();
  slot.token = p.nextToken++;
  return slot;
}

// Whether the window's thread, which waits only for the file whose turn it
// is, is to be woken: once that file and a run of files after it are done,
// or nothing after them is being read. A wake-up per file would cost the
// window's thread more than the files do.
constexpr std::size_t kWakeRun = 16;
bool Ready(const Session& s) {
  std::size_t run = 0;
  const std::size_t limit = std::min(kWakeRun, s.issued - s.turn);
  while (run < limit && s.ring[(s.turn + run) % s.ring.size()].state == Slot::State::kDone) ++run;
  return run > 0 && (run == kWakeRun || run == s.issued - s.turn);
}

void Skip(Slot& slot) {
  slot.result.outcome = FileRead::Outcome::kSkipped;
  slot.result.error = 0;
  slot.state = Slot::State::kDone;
}

void Serve();

// One more reader; false where the system gives no thread, or where so many
// are left behind that no more may be made: a file system that does not
// answer then holds at most readers + leftBehind threads.
bool SpawnLocked(Pool& p) {
  if (p.live + p.left >= p.limits.readers + p.limits.leftBehind) return false;
  try {
    std::thread(Serve).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++p.live;
  return true;
}

void Serve() {
  Pool& p = pool();
  FileRead scratch;
  FileList::string_type name;
  std::unique_lock lock(p.mutex);
  for (;;) {
    if (p.live > p.limits.readers) {
      --p.live;
      return;
    }
    std::shared_ptr<Session> session;
    for (const std::shared_ptr<Session>& s : p.sessions)
      if (s->issued < s->count && s->issued < s->turn + s->ring.size()) {
        session = s;
        break;
      }
    if (!session) {
      ++p.waiting;
      p.work.wait(lock);
      --p.waiting;
      continue;
    }
    Slot& slot = IssueLocked(p, *session, name);
    if (p.stuck.contains(session->device)) {
      // Its file system does not answer: skipped at once, nobody more stuck.
      Skip(slot);
      if (Ready(*session)) SignalWork();
      continue;
    }
    const std::uint64_t token = slot.token;
    lock.unlock();
    session->reader->Read(name.c_str(), session->plan, scratch);
    lock.lock();
    if (p.abandoned.erase(token) > 0) {
      // Back from a read given up: its file system answers again.
      --p.left;
      std::string line;
      const auto it = p.stuck.find(session->device);
      if (it != p.stuck.end() && --it->second.readers == 0) {
        line = it->second.where + " answers again";
        p.stuck.erase(it);
      }
      const bool rejoin = p.live < p.limits.readers;
      if (rejoin) ++p.live;
      if (!line.empty()) {
        lock.unlock();
        Warn(line);
        lock.lock();
      }
      if (!rejoin) return;
      continue;
    }
    if (!session->closed) {
      scratch.name.assign(name);
      std::swap(slot.result, scratch);
      slot.state = Slot::State::kDone;
      if (Ready(*session)) SignalWork();
    }
  }
}

class PooledReadAhead final : public ReadAhead {
 public:
  explicit PooledReadAhead(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  ~PooledReadAhead() override {
    Pool& p = pool();
    const std::lock_guard lock(p.mutex);
    session_->closed = true;
    std::erase(p.sessions, session_);
  }
  PooledReadAhead(const PooledReadAhead&) = delete;
  PooledReadAhead& operator=(const PooledReadAhead&) = delete;

  bool Next(FileRead& out) override {
    Pool& p = pool();
    Session& s = *session_;
    for (;;) {
      const std::uint64_t seen = WorkSeen();
      Clock::time_point deadline;
      std::string line;
      {
        std::unique_lock lock(p.mutex);
        if (s.turn >= s.count) return false;
        Slot& slot = s.ring[s.turn % s.ring.size()];
        const Clock::time_point now = Clock::now();
        if (slot.state == Slot::State::kEmpty && p.live == 0) {
          // Every reader is stuck and none is replaced: nothing can be read.
          FileList::string_type name;
          Skip(IssueLocked(p, s, name));
        }
        if (slot.state == Slot::State::kDone) {
          std::swap(out, slot.result);
          Take(p, slot);
          return true;
        }
        if (slot.state == Slot::State::kReading && now - slot.began >= p.limits.patience) {
          // Given up: this file fails by itself, its reader is left behind.
          p.abandoned.insert(slot.token);
          --p.live;
          ++p.left;
          Stuck& stuck = p.stuck[s.device];
          if (stuck.readers++ == 0) {
            stuck.where = s.where;
            line = s.where + " does not answer";
          }
          SpawnLocked(p);
          out.outcome = FileRead::Outcome::kTimedOut;
          out.error = 0;
          Take(p, slot);
          lock.unlock();
          if (!line.empty()) Warn(line);
          return true;
        }
        deadline = slot.state == Slot::State::kReading ? slot.began + p.limits.patience : now + p.limits.patience;
      }
      WaitForWork(seen, deadline);
    }
  }

 private:
  void Take(Pool& p, Slot& slot) {
    slot.state = Slot::State::kEmpty;
    Session& s = *session_;
    ++s.turn;
    // Waiting readers are woken once a run of slots is free, not for each
    // one: a wake-up per file costs both threads more than the file does.
    const std::size_t free = s.ring.size() - (s.issued - s.turn);
    if (p.waiting > 0 && (free >= std::min(kWakeRun, s.ring.size()) || s.issued == s.turn)) p.work.notify_all();
  }

  bool Current(const FileRead& read) const override {
    if (read.outcome != FileRead::Outcome::kRead) return true;
    return session_->reader->Names(read.name.c_str(), read.identity);
  }

  std::shared_ptr<Session> session_;
};

}  // namespace

void ReadersGone() {
  // The readers' threads and whatever they held are not in this process: a
  // pool of its own, with the limits kept. The old one may be locked by a
  // thread that is not here, so it is left as it is.
  const ReadAheadLimits limits = current()->limits;
  current() = new Pool;
  current()->limits = limits;
}

void SetReadAheadLimits(const ReadAheadLimits& limits) {
  Pool& p = pool();
  const std::lock_guard lock(p.mutex);
  p.limits = limits;
  p.limits.ahead = std::max<std::size_t>(p.limits.ahead, 1);
  p.limits.readers = std::clamp<std::size_t>(p.limits.readers, 1, p.limits.ahead);
  // Readers beyond the number retire as they come to wait.
  p.work.notify_all();
}

ReadAheadLimits CurrentReadAheadLimits() {
  Pool& p = pool();
  const std::lock_guard lock(p.mutex);
  return p.limits;
}

std::size_t ReadersLeftBehind() {
  Pool& p = pool();
  const std::lock_guard lock(p.mutex);
  return p.left;
}

std::unique_ptr<ReadAhead> ReadAhead::Start(const Folder& folder, const FileList& files, const WindowPlan& plan) {
  if (files.empty()) return nullptr;
  std::shared_ptr<const FileReader> reader = OpenFileReader(folder);
  if (!reader) return nullptr;
  return Start(std::move(reader), files, plan, folder.Identity().device, PathToDisplay(folder.Path()));
}

std::unique_ptr<ReadAhead> ReadAhead::Start(std::shared_ptr<const FileReader> reader, const FileList& files,
                                            const WindowPlan& plan, std::uint64_t device, std::string where) {
  auto session = std::make_shared<Session>();
  session->reader = std::move(reader);
  session->plan = plan;
  session->names = &files.Names();
  session->count = files.size();
  session->device = device;
  session->where = std::move(where);
  Pool& p = pool();
  const std::lock_guard lock(p.mutex);
  session->ring.resize(std::min(p.limits.ahead, std::max<std::size_t>(files.size(), 1)));
  // Readers are made as the first listing needs them and then kept; with
  // none to be had the caller reads at each file's turn.
  while (p.live < std::min(p.limits.readers, session->ring.size()) && SpawnLocked(p)) {
  }
  if (p.live == 0 && p.left == 0) return nullptr;
  p.sessions.push_back(session);
  p.work.notify_all();
  return std::make_unique<PooledReadAhead>(std::move(session));
}

}  // namespace platform
