// The record in the Application event log under the source "velmorix": one
// ReportEventW per entry, its first string the message, then MESSAGE_ID and
// each field as NAME=value, so that the entry reads the same as in the
// journal. The call goes to the event log service and may wait on it,
// hence the queue's own thread.
#include "platform/win32/event_log.h"

#include <lmcons.h>

#include <string>
#include <vector>

#include "platform/win32/native.h"

namespace platform::win32native {

namespace {

// Registered at the first entry, on the writer thread, and kept.
class Source {
 public:
  explicit Source(const EventLogCalls& calls) : calls_(calls) {}
  ~Source() {
    if (log_ != nullptr) calls_.deregister(log_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool Send(const Event& event) {
    if (log_ == nullptr) log_ = calls_.registerSource(nullptr, kEventSource);
    if (log_ == nullptr) return false;
    std::vector<std::wstring> texts;
    texts.reserve(event.fields.size() + 2);
    texts.push_back(win32native::Widen(event.message));
    texts.push_back(win32native::Widen("MESSAGE_ID=" + std::string(MessageId(event.kind))));
    for (const EventField& f : event.fields) texts.push_back(win32native::Widen(f.name + "=" + f.value));
    // The log takes at most 256 strings; an Ignore of many rows keeps its
    // count and its first paths.
    if (texts.size() > 256) texts.resize(256);
    std::vector<LPCWSTR> strings;
    for (const std::wstring& t : texts) strings.push_back(t.c_str());
    const WORD type = Priority(event.kind) <= 4 ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE;
    return calls_.report(log_, type, 0, EventNumber(event.kind), nullptr, static_cast<WORD>(strings.size()),
                         0, strings.data(), nullptr) != FALSE;
  }

 private:
  EventLogCalls calls_;
  HANDLE log_ = nullptr;
};

}  // namespace

DWORD EventNumber(EventKind kind) {
  DWORD n = 1000;
  for (const EventKind k : kEventKinds) {
    if (k == kind) return n;
    ++n;
  }
  return n;
}

std::unique_ptr<EventLog> CreateWindowsEventLog(const EventLogCalls& calls) {
  auto source = std::make_shared<Source>(calls);
  return QueuedEventLog([source](const Event& e) { return source->Send(e); });
}

}  // namespace platform::win32native

namespace platform {

std::unique_ptr<EventLog> CreateSystemEventLog() { return win32native::CreateWindowsEventLog(); }

std::string CurrentUserName() {
  wchar_t name[UNLEN + 1];
  DWORD size = UNLEN + 1;
  if (::GetUserNameW(name, &size) == 0 || size == 0) return "?";
  return win32native::Narrow(std::wstring_view(name, size - 1));
}

}  // namespace platform
