#pragma once

// The record of what the monitor found and did: one structured entry per
// event, in the journal on Linux and the Application event log on Windows,
// so that an administrator learns of it after the alert is gone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_identity.h"

namespace platform {

enum class EventKind {
  Detected,           // a file's fingerprint is in the signature table
  Held,               // the file is held open without read sharing
  HoldRefused,        // other programs can still read it: not held, or refused
  HoldLost,           // held until now; other programs can read it again
  Ignored,            // "Ignore": every held file released, the list emptied
  Deleted,            // "Clean Check" deleted the file
  NotDeleted,         // "Clean Check" left the file where it was
  SignaturesLoaded,   // a signature file was read into the table
  SignaturesRefused,  // a signature file failed the load's rules
};
inline constexpr EventKind kEventKinds[] = {
    EventKind::Detected,         EventKind::Held,    EventKind::HoldRefused, EventKind::HoldLost,
    EventKind::Ignored,          EventKind::Deleted, EventKind::NotDeleted,  EventKind::SignaturesLoaded,
    EventKind::SignaturesRefused};

// The kind's fixed MESSAGE_ID: 32 lower-case hex digits, never changed once
// given, since administrators' queries name it.
std::string_view MessageId(EventKind kind);
// syslog's priority: 4 (warning) where something harmful was found or stays
// readable, 6 (info) otherwise.
int Priority(EventKind kind);

struct EventField {
  std::string name;   // upper case, the journal's rules: VELMORIX_PATH
  std::string value;  // display text: what the user is shown
  friend bool operator==(const EventField&, const EventField&) = default;
};

struct Event {
  EventKind kind = EventKind::Detected;
  std::string message;             // one line, display text
  std::vector<EventField> fields;  // a name may come more than once
};

// Where entries go. Write is called from any thread (the hold client's
// too) and must not wait on the log itself.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void Write(const Event& event) = 0;
  // Waits up to `within` for what was written to be sent.
  virtual void Flush(std::chrono::milliseconds within) { static_cast<void>(within); }
};

// Installed once by the composition (or a test); without one nothing is
// recorded. The log must outlive every Record.
void SetEventLog(EventLog* log);
// Adds the user's field and gives the event to the installed log.
void Record(Event event);
// Before the process ends at once: what was recorded is given a moment.
inline constexpr std::chrono::milliseconds kFlushPatience{250};
void FlushEventLog();

// The system's log, in a writer thread of its own (the window's thread
// only queues): on Linux the journal (its native protocol); on Windows the
// Application log. Where there is none, or an entry cannot be sent, its
// message goes to standard error (Warn).
std::unique_ptr<EventLog> CreateSystemEventLog();

// A log that sends from a writer thread of its own, in order. `send`
// gives false when the entry was not taken; its message is then one line
// through Warn, after kUnsentPrefix. At most `bound` entries wait; beyond, entries are counted
// as lost and one line says how many. Destroying it waits for the queue
// up to `drain`, then leaves the rest.
inline constexpr const char* kUnsentPrefix = "record: ";
std::unique_ptr<EventLog> QueuedEventLog(std::function<bool(const Event&)> send, std::size_t bound = 4096,
                                         std::chrono::milliseconds drain = std::chrono::milliseconds(500));

// The name of the user the monitor runs as; the backend's.
std::string CurrentUserName();

// The events as the core has them at hand.
namespace events {
Event Detection(const DetectedFile& file, std::string_view signature, std::string_view fingerprint);
Event Held(const std::filesystem::path& path, const FileIdentity& identity, int heldCount);
Event HoldRefused(const std::filesystem::path& path, const FileIdentity& identity, std::string_view by,
                  std::string_view reason);
Event HoldLost(const std::filesystem::path& path, const FileIdentity& identity, std::string_view reason);
Event Ignored(const std::vector<DetectedFile>& rows, int released);
Event CleanCheck(const DetectedFile& file, std::string_view signature, bool deleted);
Event SignaturesLoaded(const std::filesystem::path& source, int entries);
Event SignaturesRefused(const std::filesystem::path& source, std::string_view reason);
}  // namespace events

}  // namespace platform
