// The record in the journal, by its native protocol (sd_journal_sendv).
// libsystemd's socket blocks while journald's queue is full, so entries go
// out from the queue's own thread and the window's thread never waits.
#include "platform/event_log.h"

#include <pwd.h>
#include <sys/uio.h>
// The entry names no source file of ours.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace platform {

namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

bool SendToJournal(const Event& event) {
  // libsystemd reports success where there is no journal at all (a
  // container, a session without systemd): the line is written instead.
  if (::access(kJournalSocket, F_OK) != 0) return false;
  std::vector<std::string> lines;
  lines.reserve(event.fields.size() + 4);
  lines.push_back("MESSAGE=" + event.message);
  lines.push_back("MESSAGE_ID=" + std::string(MessageId(event.kind)));
  lines.push_back("PRIORITY=" + std::to_string(Priority(event.kind)));
  lines.push_back("SYSLOG_IDENTIFIER=velmorix");
  for (const EventField& f : event.fields) lines.push_back(f.name + "=" + f.value);
  std::vector<iovec> parts(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) parts[i] = {lines[i].data(), lines[i].size()};
  return ::sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
}

}  // namespace

std::unique_ptr<EventLog> CreateSystemEventLog() { return QueuedEventLog(SendToJournal); }

std::string CurrentUserName() {
  const uid_t uid = ::getuid();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

}  // namespace platform
