// The readers: one pool of threads for the process, kept between scans, so
// that a tree of many small folders starts no thread per folder. Each
// listing being read is a session with a ring of `ahead` slots; readers take
// its files in order into the ring, the window's thread takes them out in
// the same order. A name that must be looked up at its turn is a session's
// one check, which readers take before any read. A read or check that does
// not finish in time is given up: its reader is left behind waiting on the
// file system, replaced while few are, and the file system it is stuck on is
// not read again until it comes back.
#include "platform/read_ahead.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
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

// A slot's state and the read in it, in one word, so that a reader left
// behind, coming back, can tell its slot was given up (and maybe given to
// another read) without a lock: token << 2 | state.
enum SlotState : std::uint64_t { kEmpty = 0, kReading = 1, kWriting = 2, kDone = 3 };
constexpr std::uint64_t Ticket(std::uint64_t token, SlotState state) { return token << 2 | state; }
constexpr SlotState StateOf(std::uint64_t ticket) { return static_cast<SlotState>(ticket & 3); }
constexpr std::uint64_t TokenOf(std::uint64_t ticket) { return ticket >> 2; }
constexpr Clock::rep kNotBegun = std::numeric_limits<Clock::rep>::max();

struct Slot {
  std::atomic<std::uint64_t> ticket{Ticket(0, kEmpty)};
  std::atomic<Clock::rep> began{kNotBegun};  // when its reader began the read
  std::uint64_t lastOfBatch = 0;             // the token of the last file its reader took with it
  std::shared_ptr<ReaderCancel> cancel;      // its reader's, where requests can be cancelled
  FileRead result;                           // written only by who moved the ticket to kWriting
};

struct Session {
  explicit Session(std::size_t slots) : ring(slots) {}
  std::shared_ptr<const FileReader> reader;
  WindowPlan plan;
  const FileList::string_type* names = nullptr;  // read only while not closed
  std::size_t nameAt = 0;                        // where the next name begins
  std::size_t count = 0;
  std::atomic<std::size_t> issued{0};  // files handed to readers (or skipped); under the pool's lock
  std::atomic<std::size_t> turn{0};    // files taken by the window's thread; by it alone
  std::vector<Slot> ring;
  std::uint64_t device = 0;
  std::string where;
  std::atomic<bool> closed{false};
  // A request of it was cancelled unanswered: the rest is skipped, as on a
  // file system with a reader stuck on it. Under the pool's lock.
  bool unanswered = false;
  // The name check at the turn; its result is the file read afresh, where
  // the name does not stand.
  Slot check;
  bool checkWanted = false;  // not yet taken by a reader; under the pool's lock
  FileList::string_type checkName;
  FileIdentity checkIdentity;
  bool checkStands = false;  // written by who moved check's ticket to kWriting
};

// A file system with readers stuck on it.
struct Stuck {
  std::size_t readers = 0;
  std::string where;
};

}  // namespace

// The readers' state: shared by the pool that made it and each of its
// threads, so that a reader left behind, coming back after the pool's end,
// finds it still there.
struct ReaderPoolState : std::enable_shared_from_this<ReaderPoolState> {
  std::mutex mutex;
  std::condition_variable work;  // readers wait here
  std::deque<std::shared_ptr<Session>> sessions;
  std::size_t live = 0;                  // readers serving sessions
  std::atomic<std::size_t> waiting{0};   // readers waiting for work; changed under the lock
  std::size_t left = 0;                  // readers left behind in the kernel
  std::map<std::uint64_t, Stuck> stuck;  // by device
  std::set<std::uint64_t> abandoned;     // tokens of the reads left behind
  std::uint64_t nextToken = 1;
  ReadAheadLimits limits = MachineReadAheadLimits();
  std::size_t wanted = limits.readers;  // readers wanted now, by how reads answer
  // Reads of the current round, and how many of them were slow.
  std::size_t timed = 0;
  std::size_t slow = 0;
  std::atomic<bool> ending{false};  // its pool has ended: readers end as they come to wait
  bool gone = false;                // left in the child of a fork, where its lock may stay taken
  bool forks = false;               // the child of a fork is told of the readers it has not
};

namespace {

using Pool = ReaderPoolState;

std::size_t MostReaders(const ReadAheadLimits& limits) {
  return std::max(limits.readers, limits.mostReaders);
}

ReaderPool* installed = nullptr;
ReaderPool* made = nullptr;  // the process's own, once made

Pool& pool();

// Files a reader takes at once, under one lock, at most: each is still
// read, and handed over, by itself.
constexpr std::size_t kBatch = 8;

// Reads the readers tell of before the pool is sized again: a quarter of
// them slow doubles the readers (up to the most), hardly any halves them,
// and a read held up now and then changes nothing. True where it grew.
constexpr std::size_t kRound = 32;
// Batches of a reader of which one is told of: counting costs two system
// calls, which a batch of quick reads would feel.
constexpr std::size_t kSampled = 4;
bool SizeLocked(Pool& p, std::size_t slow, std::size_t reads) {
  const std::size_t before = p.wanted;
  if (slow * 4 >= reads)
    p.wanted = std::min(p.wanted * 2, MostReaders(p.limits));
  else if (slow * 16 <= reads)
    p.wanted = std::max(p.wanted / 2, p.limits.readers);
  return p.wanted > before;
}

bool HasRoom(const Session& s) {
  const std::size_t issued = s.issued.load();
  return issued < s.count && issued < s.turn.load() + s.ring.size();
}

// The next file of the session into its slot; its name into `name`.
Slot& IssueLocked(Pool& p, Session& s, FileList::string_type& name) {
  const FileList::string_type& names = *s.names;
  const std::size_t end = names.find(FileList::value_type{}, s.nameAt);
  name.assign(names, s.nameAt, end - s.nameAt);
  s.nameAt = end + 1;
  const std::size_t at = s.issued.load();
  Slot& slot = s.ring[at % s.ring.size()];
  s.issued.store(at + 1);
  slot.began.store(kNotBegun);
  slot.lastOfBatch = 0;
  slot.ticket.store(Ticket(p.nextToken++, kReading));
  return slot;
}

// Whether the window's thread, which waits only for the file whose turn it
// is, is to be woken: once that file and a run of files after it are done,
// or nothing after them is being read. A wake-up per file would cost the
// window's thread more than the files do.
constexpr std::size_t kWakeRun = 16;
bool Ready(const Session& s) {
  const std::size_t turn = s.turn.load();
  const std::size_t issued = s.issued.load();
  if (issued <= turn) return false;
  const std::size_t limit = std::min(kWakeRun, issued - turn);
  std::size_t run = 0;
  while (run < limit && StateOf(s.ring[(turn + run) % s.ring.size()].ticket.load()) == kDone) ++run;
  return run > 0 && (run == kWakeRun || run == issued - turn);
}

// Hands `slot` over as `outcome` without a read, if its ticket is still
// `ticket`: its reader never comes to it.
void Settle(Slot& slot, std::uint64_t ticket, FileRead::Outcome outcome) {
  std::uint64_t expected = ticket;
  if (!slot.ticket.compare_exchange_strong(expected, Ticket(TokenOf(ticket), kWriting))) return;
  slot.result.outcome = outcome;
  slot.result.error = 0;
  slot.ticket.store(Ticket(TokenOf(ticket), kDone));
}

void Serve(std::shared_ptr<Pool> keep);

bool HasWork(const Session& s) { return s.checkWanted || HasRoom(s); }

// The file the window's thread waits for given up: its reader is left
// behind and replaced, and its file system is skipped until the reader comes
// back. The line to say, if any.
std::string LeaveBehindLocked(Pool& p, Session& s, Slot& slot, std::uint64_t ticket);

// One more reader; false where the system gives no thread, or where so many
// are left behind that no more may be made: a file system that does not
// answer then holds at most readers + leftBehind threads.
bool SpawnLocked(Pool& p) {
  if (p.live + p.left >= MostReaders(p.limits) + p.limits.leftBehind) return false;
  try {
    std::thread(Serve, p.shared_from_this()).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++p.live;
  return true;
}

// Back from a read given up: its file system answers again, unless the read
// was cancelled (`answered` false), which says nothing, and the next listing
// tries that file system again. Under the lock; true where the reader serves
// on.
bool ComeBackLocked(Pool& p, std::unique_lock<std::mutex>& lock, Session& session, bool answered) {
  --p.left;
  std::string line;
  const auto it = p.stuck.find(session.device);
  if (it != p.stuck.end() && --it->second.readers == 0) {
    if (answered) line = it->second.where + " answers again";
    p.stuck.erase(it);
  }
  if (answered) session.unanswered = false;
  const bool rejoin = p.live < p.wanted;
  if (rejoin) ++p.live;
  if (!line.empty()) {
    lock.unlock();
    Warn(line);
    lock.lock();
  }
  return rejoin;
}

void Serve(std::shared_ptr<Pool> keep) {
  YieldToTheWindow();
  Pool& p = *keep;
  FileRead scratch;
  struct Taken {
    Slot* slot;
    std::uint64_t ticket;
    FileList::string_type name;
  };
  std::vector<Taken> batch(kBatch);
  std::size_t batches = 0;
  std::unique_lock lock(p.mutex);
  for (;;) {
    if (p.ending.load() || p.live > p.wanted) {
      --p.live;
      return;
    }
    std::shared_ptr<Session> session;
    for (const std::shared_ptr<Session>& s : p.sessions)
      if (s->checkWanted) {
        session = s;
        break;
      }
    if (session) {
      // The window's thread waits for this one: before any read ahead.
      Session& s = *session;
      s.checkWanted = false;
      const std::uint64_t ticket = s.check.ticket.load();
      if (p.stuck.count(s.device) != 0 || s.unanswered) {
        Settle(s.check, ticket, FileRead::Outcome::kSkipped);
        SignalWork();
        continue;
      }
      FileList::string_type name = s.checkName;
      const FileIdentity identity = s.checkIdentity;
      s.check.cancel = s.reader->Canceller();
      if (s.check.cancel) s.check.cancel->Rearm();
      lock.unlock();
      s.check.began.store(Clock::now().time_since_epoch().count());
      const bool stands = s.reader->Recheck(name.c_str(), identity, s.plan, scratch);
      std::uint64_t expected = ticket;
      if (!s.check.ticket.compare_exchange_strong(expected, Ticket(TokenOf(ticket), kWriting))) {
        lock.lock();
        if (p.abandoned.erase(TokenOf(ticket)) > 0 &&
            !ComeBackLocked(p, lock, s, scratch.outcome != FileRead::Outcome::kTimedOut))
          return;
        continue;
      }
      s.checkStands = stands;
      if (!stands) {
        scratch.name.swap(name);
        std::swap(s.check.result, scratch);
      }
      s.check.ticket.store(Ticket(TokenOf(ticket), kDone));
      SignalWork();
      lock.lock();
      continue;
    }
    for (const std::shared_ptr<Session>& s : p.sessions)
      if (HasRoom(*s)) {
        session = s;
        break;
      }
    if (!session) {
      // Counted before the last look, so that the window's thread, which
      // makes room without the lock, either sees this reader wait or this
      // reader sees the room.
      p.waiting.fetch_add(1);
      const bool room = std::any_of(p.sessions.begin(), p.sessions.end(),
                                    [](const std::shared_ptr<Session>& s) { return HasWork(*s); });
      if (!room) p.work.wait(lock);
      p.waiting.fetch_sub(1);
      continue;
    }
    Session& s = *session;
    // A small ring is shared out so that every reader has files to read.
    const std::size_t most =
        std::clamp<std::size_t>(s.ring.size() / p.wanted, 1, std::min(kBatch, s.reader->BatchSize()));
    std::size_t n = 0;
    while (n < most && HasRoom(s)) {
      Taken& t = batch[n++];
      t.slot = &IssueLocked(p, s, t.name);
      t.ticket = t.slot->ticket.load();
    }
    const std::uint64_t last = TokenOf(batch[n - 1].ticket);
    std::shared_ptr<ReaderCancel> cancel = s.reader->Canceller();
    if (cancel) cancel->Rearm();
    for (std::size_t i = 0; i < n; ++i) {
      batch[i].slot->lastOfBatch = last;
      batch[i].slot->cancel = cancel;
    }
    if (p.stuck.contains(s.device) || s.unanswered) {
      // Its file system does not answer: skipped at once, nobody more stuck.
      for (std::size_t i = 0; i < n; ++i)
        Settle(*batch[i].slot, batch[i].ticket, FileRead::Outcome::kSkipped);
      if (Ready(s)) SignalWork();
      continue;
    }
    lock.unlock();
    // Each file handed over by itself as it is read.
    struct Handover final : FileReader::Batch {
      Handover(Pool& p, Session& s, std::vector<Taken>& batch, std::unique_lock<std::mutex>& lock)
          : p(p), s(s), batch(batch), lock(lock) {}
      bool Begin(std::size_t i) override {
        if (s.closed.load()) return false;
        batch[i].slot->began.store(Clock::now().time_since_epoch().count());
        return true;
      }
      bool Took(std::size_t i, FileRead& read) override {
        Taken& t = batch[i];
        std::uint64_t expected = t.ticket;
        if (!t.slot->ticket.compare_exchange_strong(expected, Ticket(TokenOf(t.ticket), kWriting))) {
          // Given up and left behind; the rest of the batch was handed over
          // skipped.
          lock.lock();
          retire = p.abandoned.erase(TokenOf(t.ticket)) > 0 &&
                   !ComeBackLocked(p, lock, s, read.outcome != FileRead::Outcome::kTimedOut);
          return false;
        }
        ++took;
        // Where the system does not count a thread's waits: how long the
        // read took.
        if (timed) {
          const Clock::rep began = t.slot->began.load();
          if (Clock::now() - Clock::time_point(Clock::duration(began)) >= p.limits.slowRead) ++slow;
        }
        read.name.swap(t.name);
        std::swap(t.slot->result, read);
        t.slot->ticket.store(Ticket(TokenOf(t.ticket), kDone));
        if (Ready(s)) SignalWork();
        return true;
      }
      Pool& p;
      Session& s;
      std::vector<Taken>& batch;
      std::unique_lock<std::mutex>& lock;
      bool retire = false;
      bool timed = false;
      std::size_t took = 0;
      std::size_t slow = 0;
    } handover(p, s, batch, lock);
    std::array<const FileList::value_type*, kBatch> names{};
    for (std::size_t i = 0; i < n; ++i) names[i] = batch[i].name.c_str();
    // How the device answers, on one batch in kSampled: how often this
    // thread had to wait for it (a read from the caches does not wait, nor
    // one preempted by a busy machine), else how long each read took.
    const bool sampled = batches++ % kSampled == 0;
    const std::int64_t waits = sampled ? ThreadWaits() : -1;
    handover.timed = sampled && waits < 0;
    s.reader->ReadEach(names.data(), n, s.plan, scratch, handover);
    if (handover.retire) return;
    std::size_t slow = handover.slow;
    if (waits >= 0)
      slow = std::min<std::size_t>(static_cast<std::size_t>(ThreadWaits() - waits), handover.took);
    if (!lock.owns_lock()) lock.lock();
    if (sampled) {
      p.timed += handover.took;
      p.slow += slow;
    }
    if (p.timed >= kRound) {
      // The pool sized again, readers made at once where it grew (those
      // beyond it retire as they come to wait).
      if (SizeLocked(p, p.slow, p.timed)) {
        while (p.live < p.wanted && SpawnLocked(p)) {
        }
        p.work.notify_all();
      }
      p.timed = 0;
      p.slow = 0;
    }
  }
}

std::string LeaveBehindLocked(Pool& p, Session& s, Slot& slot, std::uint64_t ticket) {
  p.abandoned.insert(TokenOf(ticket));
  s.unanswered = true;
  if (slot.cancel) slot.cancel->Cancel();
  --p.live;
  ++p.left;
  std::string line;
  Stuck& stuck = p.stuck[s.device];
  if (stuck.readers++ == 0) {
    stuck.where = s.where;
    line = s.where + " does not answer";
  }
  SpawnLocked(p);
  return line;
}

class PooledReadAhead final : public ReadAhead {
 public:
  PooledReadAhead(std::shared_ptr<Pool> pool, std::shared_ptr<Session> session)
      : pool_(std::move(pool)), session_(std::move(session)) {}

  ~PooledReadAhead() override {
    Pool& p = *pool_;
    if (p.gone) return;
    const std::lock_guard lock(p.mutex);
    session_->closed.store(true);
    std::erase(p.sessions, session_);
  }
  PooledReadAhead(const PooledReadAhead&) = delete;
  PooledReadAhead& operator=(const PooledReadAhead&) = delete;

  bool Next(FileRead& out) override {
    Pool& p = *pool_;
    Session& s = *session_;
    for (;;) {
      const std::size_t turn = s.turn.load();
      if (turn >= s.count) return false;
      Slot& slot = s.ring[turn % s.ring.size()];
      // A file read is taken without the lock.
      std::uint64_t ticket = slot.ticket.load();
      if (StateOf(ticket) == kDone) {
        Take(out, slot);
        return true;
      }
      const std::uint64_t seen = WorkSeen();
      Clock::time_point deadline;
      std::string line;
      {
        std::unique_lock lock(p.mutex);
        ticket = slot.ticket.load();
        if (StateOf(ticket) == kDone) continue;
        const Clock::time_point now = Clock::now();
        if (StateOf(ticket) == kEmpty && p.live == 0) {
          // Every reader is stuck and none is replaced: nothing can be read.
          FileList::string_type name;
          Slot& own = IssueLocked(p, s, name);
          Settle(own, own.ticket.load(), FileRead::Outcome::kSkipped);
          continue;
        }
        const Clock::rep began = slot.began.load();
        if (StateOf(ticket) == kReading && began != kNotBegun &&
            now - Clock::time_point(Clock::duration(began)) >= p.limits.patience) {
          std::uint64_t expected = ticket;
          if (!slot.ticket.compare_exchange_strong(expected, Ticket(0, kEmpty))) continue;
          // Given up: this file fails by itself, its reader is left behind,
          // and the files it took with it are skipped.
          line = LeaveBehindLocked(p, s, slot, ticket);
          const std::uint64_t lastOfBatch = slot.lastOfBatch;
          for (std::size_t k = turn + 1; k < s.issued.load(); ++k) {
            Slot& later = s.ring[k % s.ring.size()];
            const std::uint64_t t = later.ticket.load();
            if (TokenOf(t) > TokenOf(ticket) && TokenOf(t) <= lastOfBatch && StateOf(t) == kReading)
              Settle(later, t, FileRead::Outcome::kSkipped);
          }
          out.outcome = FileRead::Outcome::kTimedOut;
          out.error = 0;
          lock.unlock();
          Advance();
          if (!line.empty()) Warn(line);
          return true;
        }
        deadline = StateOf(ticket) == kReading && began != kNotBegun
                       ? Clock::time_point(Clock::duration(began)) + p.limits.patience
                       : now + p.limits.patience;
      }
      WaitForWork(seen, deadline);
    }
  }

 private:
  void Take(FileRead& out, Slot& slot) {
    std::swap(out, slot.result);
    slot.ticket.store(Ticket(0, kEmpty));
    Advance();
  }

  // One more file taken. Waiting readers are woken once a run of slots is
  // free, not for each one: a wake-up per file costs both threads more than
  // the file does.
  void Advance() {
    Session& s = *session_;
    const std::size_t turn = s.turn.load() + 1;
    s.turn.store(turn);
    if (pool_->waiting.load() == 0) return;
    const std::size_t inFlight = s.issued.load() - turn;
    if (s.ring.size() - inFlight < std::min(kWakeRun, s.ring.size()) && inFlight != 0) return;
    // A reader deciding to wait holds the lock from its last look to its
    // wait, so that this wake-up cannot fall between the two.
    Pool& p = *pool_;
    const std::lock_guard lock(p.mutex);
    p.work.notify_all();
  }

  bool Current(FileRead& read) const override {
    if (read.outcome != FileRead::Outcome::kRead) return true;
    Session& s = *session_;
    // Most names are told by the kernel's caches at once.
    if (s.reader->Names(read.name.c_str(), read.identity)) return true;
    Pool& p = *pool_;
    {
      // A reader skips it where its file system does not answer.
      const std::lock_guard lock(p.mutex);
      s.check.began.store(kNotBegun);
      s.check.ticket.store(Ticket(p.nextToken++, kReading));
      s.checkName = read.name;
      s.checkIdentity = read.identity;
      s.checkStands = false;
      s.checkWanted = true;
      p.work.notify_all();
    }
    Slot& slot = s.check;
    for (;;) {
      std::uint64_t ticket = slot.ticket.load();
      if (StateOf(ticket) == kDone) {
        const bool stands = s.checkStands;
        if (!stands) std::swap(read, slot.result);
        slot.ticket.store(Ticket(0, kEmpty));
        return stands;
      }
      const std::uint64_t seen = WorkSeen();
      Clock::time_point deadline;
      {
        std::unique_lock lock(p.mutex);
        ticket = slot.ticket.load();
        if (StateOf(ticket) == kDone) continue;
        const Clock::time_point now = Clock::now();
        if (s.checkWanted && p.live == 0) {
          s.checkWanted = false;
          Settle(slot, ticket, FileRead::Outcome::kSkipped);
          continue;
        }
        const Clock::rep began = slot.began.load();
        if (began != kNotBegun && now - Clock::time_point(Clock::duration(began)) >= p.limits.patience) {
          std::uint64_t expected = ticket;
          if (!slot.ticket.compare_exchange_strong(expected, Ticket(0, kEmpty))) continue;
          // A name that does not answer fails by itself, as a read does.
          const std::string line = LeaveBehindLocked(p, s, slot, ticket);
          lock.unlock();
          read.outcome = FileRead::Outcome::kTimedOut;
          read.error = 0;
          if (!line.empty()) Warn(line);
          return false;
        }
        deadline = began != kNotBegun ? Clock::time_point(Clock::duration(began)) + p.limits.patience
                                      : now + p.limits.patience;
      }
      WaitForWork(seen, deadline);
    }
  }

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Session> session_;
};

Pool& pool() { return *CurrentReaderPool().state(); }

}  // namespace

ReaderPool::ReaderPool() : ReaderPool(Own{}) {
  before_ = installed;
  installed = this;
  installed_ = true;
}

ReaderPool::ReaderPool(Own) : state_(std::make_shared<ReaderPoolState>()) {
  // Where the readers are made, so that no child of a fork waits for them.
  state_->forks = WatchForks();
}

ReaderPool::~ReaderPool() {
  if (installed_ && installed == this) installed = before_;
  if (made == this) made = nullptr;
  Pool& p = *state_;
  if (p.gone) return;
  const std::lock_guard lock(p.mutex);
  p.ending.store(true);
  p.work.notify_all();
}

ReaderPool& CurrentReaderPool() {
  if (installed != nullptr) return *installed;
  // Ended as the process ends; its readers' state goes with the last of them.
  static ReaderPool own(ReaderPool::Own{});
  made = &own;
  return own;
}

void ReadersGone() {
  // The readers' threads and whatever they held are not in this process: a
  // state of its own for each pool, with the limits kept. The old one may
  // be locked by a thread that is not here, so it is left as it is.
  const auto renew = [](ReaderPool& owner) {
    auto fresh = std::make_shared<ReaderPoolState>();
    fresh->limits = owner.state_->limits;
    fresh->wanted = fresh->limits.readers;
    fresh->forks = owner.state_->forks;
    owner.state_->gone = true;
    new std::shared_ptr<ReaderPoolState>(std::move(owner.state_));  // never freed: see above
    owner.state_ = std::move(fresh);
  };
  for (ReaderPool* owner = installed; owner != nullptr; owner = owner->before_) renew(*owner);
  if (made != nullptr) renew(*made);
}

void SetReadAheadLimits(const ReadAheadLimits& limits) {
  Pool& p = pool();
  const std::lock_guard lock(p.mutex);
  p.limits = limits;
  p.limits.ahead = std::max<std::size_t>(p.limits.ahead, 1);
  p.limits.readers = std::clamp<std::size_t>(p.limits.readers, 1, p.limits.ahead);
  p.limits.mostReaders = std::clamp<std::size_t>(p.limits.mostReaders, p.limits.readers, p.limits.ahead);
  p.wanted = p.limits.readers;
  p.timed = 0;
  p.slow = 0;
  // Readers beyond the number retire as they come to wait.
  p.work.notify_all();
}

ReadAheadLimits CurrentReadAheadLimits() {
  Pool& p = pool();
  const std::lock_guard lock(p.mutex);
  return p.limits;
}

ReadAheadLimits MachineReadAheadLimits() {
  const std::size_t cpus = UsableCpus();
  ReadAheadLimits limits;
  // Quick reads: two readers keep ahead of the window's thread, which is
  // then the limit; more only cost wake-ups. Slow ones: as many reads wait
  // at once as the cores can take in, up to 16.
  limits.readers = 2;
  limits.mostReaders = std::clamp<std::size_t>(2 * cpus, limits.readers, 16);
  limits.ahead = std::max<std::size_t>(64, 8 * limits.mostReaders);
  return limits;
}

std::size_t ReadersWanted() {
  Pool& p = pool();
  const std::lock_guard lock(p.mutex);
  return p.wanted;
}

std::size_t ReadersLeftBehind() {
  Pool& p = pool();
  const std::lock_guard lock(p.mutex);
  return p.left;
}

std::unique_ptr<ReadAhead> ReadAhead::Start(const Folder& folder, const FileList& files,
                                            const WindowPlan& plan) {
  if (files.empty() || !pool().forks) return nullptr;
  std::shared_ptr<const FileReader> reader = OpenFileReader(folder);
  if (!reader) return nullptr;
  return Start(std::move(reader), files, plan, folder.Identity().device, PathToDisplay(folder.Path()));
}

std::unique_ptr<ReadAhead> ReadAhead::Start(std::shared_ptr<const FileReader> reader, const FileList& files,
                                            const WindowPlan& plan, std::uint64_t device, std::string where) {
  std::shared_ptr<Pool> keep = CurrentReaderPool().state();
  Pool& p = *keep;
  const std::lock_guard lock(p.mutex);
  auto session = std::make_shared<Session>(std::min(p.limits.ahead, std::max<std::size_t>(files.size(), 1)));
  session->reader = std::move(reader);
  session->plan = plan;
  session->names = &files.Names();
  session->count = files.size();
  session->device = device;
  session->where = std::move(where);
  // Readers are made as the first listing needs them and then kept; with
  // none to be had the caller reads at each file's turn.
  while (p.live < std::min(p.wanted, session->ring.size()) && SpawnLocked(p)) {
  }
  if (p.live == 0 && p.left == 0) return nullptr;
  p.sessions.push_back(session);
  p.work.notify_all();
  return std::make_unique<PooledReadAhead>(std::move(keep), std::move(session));
}

}  // namespace platform
