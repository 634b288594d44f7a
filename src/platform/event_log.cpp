/*
 * Builds structured events and delivers them to the installed EventLog through a bounded queue
 * that one writer thread drains. Record loads the installed log atomically, adds the user field
 * and calls Write. Write appends to a deque under the shared mutex, or counts the entry as lost
 * once `bound` entries wait. Drain takes one event at a time, reports and resets the lost count,
 * and calls send with the lock released. Flush and the destructor wait on the same condition for
 * an empty queue with no send in flight, and the events helpers turn paths and names into display
 * text for both the message and the fields.
 */
#include "platform/event_log.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/codepage.h"
#include "platform/runtime.h"
#include "platform/utf8.h"

namespace platform {

namespace {

// Atomic, so that Record and FlushEventLog on any thread see the pointer SetEventLog stored; null
// means every Record returns at once.
std::atomic<EventLog*> installed{nullptr};

// Built in steps: GCC 12 at -O3 warns falsely (-Wrestrict) on "\"" + string.
std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// Adds nothing for an unknown identity, so no zero device and inode pair is recorded as if it were
// real.
void AddIdentity(Event& e, const FileIdentity& identity) {
  if (!identity.known) return;
  e.fields.push_back({"VELMORIX_DEVICE", std::to_string(identity.device)});
  e.fields.push_back({"VELMORIX_INODE", std::to_string(identity.inode)});
}

// Starts with a space so that it joins straight onto a path, as in " (device 2049, inode 131)";
// empty when the identity is unknown.
std::string IdentityText(const FileIdentity& identity) {
  if (!identity.known) return {};
  return " (device " + std::to_string(identity.device) + ", inode " + std::to_string(identity.inode) + ")";
}

// The writer thread and what it shares with the log; kept alive by the
// thread too, so that a log destroyed while a send hangs leaves it behind
// safely.
struct Queue {
  // Called only on the writer thread and always with the mutex released.
  std::function<bool(const Event&)> send;
  std::size_t bound = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> waiting;
  // True while a popped entry is being sent, so that Flush and the destructor do not take an empty
  // deque for a finished queue.
  bool sending = false;
  bool stopping = false;
  // Entries dropped by Write since the last report; Drain takes and resets it.
  std::size_t lost = 0;
};

// Returns only when stopping is set and nothing waits, so everything queued before the stop is
// still sent. Its own shared_ptr keeps the Queue alive after the log detaches the thread.
void Drain(const std::shared_ptr<Queue>& q) {
  std::unique_lock lock(q->mutex);
  for (;;) {
    q->changed.wait(lock, [&] { return q->stopping || !q->waiting.empty(); });
    if (q->waiting.empty()) return;  // stopping, and all sent
    Event e = std::move(q->waiting.front());
    q->waiting.pop_front();
    // Taken and reset in one step, so each drop is reported once. Three drops give one line saying
    // "3 entries", written before the next entry is sent.
    const std::size_t lost = std::exchange(q->lost, 0);
    q->sending = true;
    // The lock is released before Warn and send, so Write on other threads never waits for a slow
    // log.
    lock.unlock();
    if (lost > 0)
      Warn(std::to_string(lost) + " entries of the record were not written: the log took them too slowly");
    bool sent = false;
    // A send that throws counts as unsent; otherwise the exception would escape the thread
    // function and end the process.
    try {
      sent = q->send(e);
    } catch (const std::exception&) {
    }
    if (!sent) Warn(kUnsentPrefix + e.message);
    // The lock is retaken before sending is cleared and waiters are woken, so Flush and the
    // destructor re-check their condition under the mutex.
    lock.lock();
    q->sending = false;
    q->changed.notify_all();
  }
}

class Queued final : public EventLog {
 public:
  Queued(std::function<bool(const Event&)> send, std::size_t bound, std::chrono::milliseconds drain)
      : q_(std::make_shared<Queue>()), drain_(drain) {
    q_->send = std::move(send);
    q_->bound = bound;
    thread_ = std::thread(Drain, q_);
  }
  // Sets stopping, then waits up to drain_ for an empty queue with no send in flight. The thread
  // is joined only if that happened in time.
  ~Queued() override {
    std::unique_lock lock(q_->mutex);
    q_->stopping = true;
    q_->changed.notify_all();
    // wait_for with a predicate gives the predicate's value when it returns, so `done` is false on
    // a timeout with work left.
    const bool done = q_->changed.wait_for(lock, drain_, [&] { return q_->waiting.empty() && !q_->sending; });
    lock.unlock();
    // A log that does not take what waits must not keep the process from
    // ending: the thread is left with its queue.
    if (done)
      thread_.join();
    else
      thread_.detach();
  }
  Queued(const Queued&) = delete;
  Queued& operator=(const Queued&) = delete;

  // Gives up silently after `within`; the caller learns nothing of what was left unsent.
  void Flush(std::chrono::milliseconds within) override {
    std::unique_lock lock(q_->mutex);
    q_->changed.wait_for(lock, within, [&] { return q_->waiting.empty() && !q_->sending; });
  }

  void Write(const Event& event) override {
    const std::lock_guard lock(q_->mutex);
    // The new entry is the one dropped, never one already waiting. With bound 4096 and 4096
    // waiting, the 4097th only raises lost; with bound 0 every entry is lost.
    if (q_->waiting.size() >= q_->bound) {
      ++q_->lost;
      return;
    }
    // Copied into the deque, since the caller's event is only borrowed.
    q_->waiting.push_back(event);
    q_->changed.notify_all();
  }

 private:
  std::shared_ptr<Queue> q_;
  std::chrono::milliseconds drain_;
  std::thread thread_;
};

}  // namespace

std::string_view MessageId(EventKind kind) {
  // Each kind maps to a fixed ID. The empty return after the switch covers a value outside the
  // enumerators.
  switch (kind) {
    case EventKind::Detected:
      return "46b3e6f385f34afface9dbd50e5ff838";
    case EventKind::Held:
      return "47a4725030ff4032b380e0402bb74824";
    case EventKind::HoldRefused:
      return "7c8b08534b384b8dbb07b4af20481740";
    case EventKind::HoldLost:
      return "3681ea0a54e748c3a25719c2ad10e1cf";
    case EventKind::Ignored:
      return "a1c89c899e9745b48daab037188b82a8";
    case EventKind::Deleted:
      return "2746d85431c54234b0e08b505b0c2133";
    case EventKind::NotDeleted:
      return "3722d2fcc4554658ad0240719abe33d2";
    case EventKind::SignaturesLoaded:
      return "449c3f148a3c45848357389a40820411";
    case EventKind::SignaturesRefused:
      return "4da693d8e7c94cfaa7b6fbfd77cdea26";
  }
  return {};
}

int Priority(EventKind kind) {
  // The warning kinds share one return; the others break out to priority 6.
  switch (kind) {
    case EventKind::Detected:
    case EventKind::HoldRefused:
    case EventKind::HoldLost:
    case EventKind::NotDeleted:
    case EventKind::SignaturesRefused:
      return 4;
    case EventKind::Held:
    case EventKind::Ignored:
    case EventKind::Deleted:
    case EventKind::SignaturesLoaded:
      break;
  }
  return 6;
}

void SetEventLog(EventLog* log) { installed.store(log); }

void FlushEventLog() {
  if (EventLog* const log = installed.load()) log->Flush(kFlushPatience);
}

// Taken by value, so the user field is added to Record's own copy.
void Record(Event event) {
  EventLog* const log = installed.load();
  if (log == nullptr) return;
  // Converted once, at the first Record that finds a log installed, and reused afterwards; the
  // static's initialisation is thread-safe.
  static const std::string user = DisplayText(CurrentUserName());
  event.fields.push_back({"VELMORIX_USER", user});
  log->Write(event);
}

std::unique_ptr<EventLog> QueuedEventLog(std::function<bool(const Event&)> send, std::size_t bound,
                                         std::chrono::milliseconds drain) {
  return std::make_unique<Queued>(std::move(send), bound, drain);
}

namespace events {

Event Detection(const DetectedFile& file, std::string_view signature, std::string_view fingerprint) {
  // Path and signature are converted once and used for both the message and the fields, so the two
  // always agree.
  const std::string path = PathToDisplay(file.path);
  const std::string name = DisplayText(signature);
  // For example: found "Name" in /srv/a.bin (device 2049, inode 131).
  Event e{EventKind::Detected, "found " + Quoted(name) + " in " + path + IdentityText(file.identity), {}};
  e.fields = {{"VELMORIX_PATH", path},
              {"VELMORIX_SIGNATURE", name},
              {"VELMORIX_FINGERPRINT", DisplayText(fingerprint)}};
  AddIdentity(e, file.identity);
  return e;
}

Event Held(const std::filesystem::path& path, const FileIdentity& identity, int heldCount) {
  const std::string shown = PathToDisplay(path);
  Event e{EventKind::Held, "holds " + shown + IdentityText(identity) + " against reading and starting", {}};
  e.fields = {{"VELMORIX_PATH", shown}, {"VELMORIX_HELD", std::to_string(heldCount)}};
  AddIdentity(e, identity);
  return e;
}

Event HoldRefused(const std::filesystem::path& path, const FileIdentity& identity, std::string_view by,
                  std::string_view reason) {
  const std::string shown = PathToDisplay(path);
  const std::string why = DisplayText(reason);
  Event e{EventKind::HoldRefused, shown + " stays readable to other programs: " + why, {}};
  e.fields = {{"VELMORIX_PATH", shown}, {"VELMORIX_REFUSED_BY", std::string(by)}, {"VELMORIX_REASON", why}};
  AddIdentity(e, identity);
  return e;
}

Event HoldLost(const std::filesystem::path& path, const FileIdentity& identity, std::string_view reason) {
  const std::string shown = PathToDisplay(path);
  const std::string why = DisplayText(reason);
  Event e{EventKind::HoldLost, shown + " is readable to other programs again: " + why, {}};
  e.fields = {{"VELMORIX_PATH", shown}, {"VELMORIX_REASON", why}};
  AddIdentity(e, identity);
  return e;
}

// `released` and rows.size() are counted separately and may differ.
Event Ignored(const std::vector<DetectedFile>& rows, int released) {
  Event e{EventKind::Ignored,
          "\"Ignore\": released " + std::to_string(released) + " held files and cleared " +
              std::to_string(rows.size()) + " rows",
          {}};
  e.fields = {{"VELMORIX_RELEASED", std::to_string(released)},
              {"VELMORIX_ROWS", std::to_string(rows.size())}};
  // One VELMORIX_PATH field per row, so the name repeats, as Event allows.
  for (const DetectedFile& row : rows) e.fields.push_back({"VELMORIX_PATH", PathToDisplay(row.path)});
  return e;
}

Event CleanCheck(const DetectedFile& file, std::string_view signature, bool deleted) {
  const std::string path = PathToDisplay(file.path);
  const std::string name = DisplayText(signature);
  // The kind and the VELMORIX_DELETED value ("1" or "0") both follow `deleted`.
  Event e{deleted ? EventKind::Deleted : EventKind::NotDeleted,
          std::string("\"Clean Check\" ") + (deleted ? "deleted " : "did not delete ") + path + " (" +
              Quoted(name) + ")" + IdentityText(file.identity),
          {}};
  e.fields = {
      {"VELMORIX_PATH", path}, {"VELMORIX_SIGNATURE", name}, {"VELMORIX_DELETED", deleted ? "1" : "0"}};
  AddIdentity(e, file.identity);
  return e;
}

// No identity fields here; only the source path and the entry count.
Event SignaturesLoaded(const std::filesystem::path& source, int entries) {
  const std::string shown = PathToDisplay(source);
  Event e{EventKind::SignaturesLoaded, "loaded " + std::to_string(entries) + " signatures from " + shown, {}};
  e.fields = {{"VELMORIX_SOURCE", shown}, {"VELMORIX_ENTRIES", std::to_string(entries)}};
  return e;
}

Event SignaturesRefused(const std::filesystem::path& source, std::string_view reason) {
  const std::string shown = PathToDisplay(source);
  const std::string why = DisplayText(reason);
  Event e{EventKind::SignaturesRefused, "the signature file " + shown + " was not loaded: " + why, {}};
  e.fields = {{"VELMORIX_SOURCE", shown}, {"VELMORIX_REASON", why}};
  return e;
}

}  // namespace events

}  // namespace platform
