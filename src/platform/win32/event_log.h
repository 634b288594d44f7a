#pragma once

// The record in the Application event log, through the calls given here
// (the real ones by default), so that a test can see what is reported.

#include <windows.h>

#include <memory>

#include "platform/event_log.h"

namespace platform::win32native {

struct EventLogCalls {
  HANDLE(WINAPI* registerSource)(LPCWSTR server, LPCWSTR source) = ::RegisterEventSourceW;
  BOOL(WINAPI* report)
  (HANDLE log, WORD type, WORD category, DWORD id, PSID user, WORD count, DWORD size, LPCWSTR* strings,
   LPVOID data) = ::ReportEventW;
  BOOL(WINAPI* deregister)(HANDLE log) = ::DeregisterEventSource;
};

inline constexpr const wchar_t* kEventSource = L"velmorix";

// The kind's event identifier in the log: 1000 and its place among the kinds.
DWORD EventNumber(EventKind kind);

std::unique_ptr<EventLog> CreateWindowsEventLog(const EventLogCalls& calls = {});

}  // namespace platform::win32native
