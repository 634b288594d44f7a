// The record in the Application event log: what the backend reports
// through its calls, and the real calls under Wine.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime.h"
#include "platform/win32/event_log.h"
#include "platform/win32/native.h"
#include "support/modules.h"
#include "support/patience.h"

namespace {

using platform::EventKind;

// What the fake calls saw; one test at a time uses them.
struct Seen {
  // The event source name the backend passed to FakeRegister, which the first test expects to be
  // "velmorix".
  std::wstring source;
  int registered = 0, deregistered = 0;
  // Each flag makes its fake return failure: FakeRegister returns null, or FakeReport returns
  // FALSE.
  bool refuseRegister = false, refuseReport = false;
  struct Report {
    WORD type;
    DWORD id;
    std::vector<std::wstring> strings;
  };
  // Kept in call order, so tests can match each report to the event written at the same index.
  std::vector<Report> reports;
};
// Points at the fixture's state only between SetUp and TearDown; the fakes dereference it without
// a check.
Seen* seen = nullptr;
// A fixed handle that FakeRegister hands out, so FakeReport and FakeDeregister can check they got
// the same one back.
HANDLE const kLog = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(0x4242));

HANDLE WINAPI FakeRegister(LPCWSTR server, LPCWSTR source) {
  // A null server name means the local machine's log.
  EXPECT_EQ(server, nullptr);
  seen->source = source;
  ++seen->registered;
  return seen->refuseRegister ? nullptr : kLog;
}
BOOL WINAPI FakeReport(HANDLE log, WORD type, WORD category, DWORD id, PSID user, WORD count, DWORD size,
                       LPCWSTR* strings, LPVOID data) {
  EXPECT_EQ(log, kLog);
  EXPECT_EQ(category, 0);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(data, nullptr);
  Seen::Report r{type, id, {}};
  // Copies each string, since the caller's pointers are only good for this call.
  for (WORD i = 0; i < count; ++i) r.strings.emplace_back(strings[i]);
  // The report is recorded before its result is chosen, so a refused report still counts as one
  // attempt.
  seen->reports.push_back(r);
  return seen->refuseReport ? FALSE : TRUE;
}
BOOL WINAPI FakeDeregister(HANDLE log) {
  EXPECT_EQ(log, kLog);
  ++seen->deregistered;
  return TRUE;
}

class EventLogWin32 : public testsupport::ModulesTest {
 protected:
  void SetUp() override {
    ModulesTest::SetUp();
    seen = &state;
    // The sink can be called from the writer's thread, so lines are appended under the mutex.
    platform::SetWarningSink([this](const std::string& line) {
      const std::lock_guard lock(mutex);
      lines.push_back(line);
    });
  }
  void TearDown() override {
    seen = nullptr;
    ModulesTest::TearDown();
  }
  // Reports through the fakes, and waits until the writer has sent them.
  void Report(const std::vector<platform::Event>& events) {
    const auto log = platform::win32native::CreateWindowsEventLog({FakeRegister, FakeReport, FakeDeregister});
    for (const auto& e : events) log->Write(e);
    // Without the flush, the checks would run before the writer had called the fakes.
    log->Flush(testsupport::kPatience);
  }

  Seen state;
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(EventLogWin32, EachEntryIsOneReportWithItsIdTypeAndStrings) {
  const platform::DetectedFile file{L"C:\\Users\\u\\invoice\u202Efdp.com", {0x1234, 77, true}};
  const struct {
    platform::Event event;
    DWORD id;
    WORD type;
  } cases[] = {
      {platform::events::Detection(file, "EICAR-Test-File", "0079914R102910492019018"), 1000,
       EVENTLOG_WARNING_TYPE},
      {platform::events::Held(file.path, file.identity, 1), 1001, EVENTLOG_INFORMATION_TYPE},
      {platform::events::CleanCheck(file, "EICAR-Test-File", true), 1005, EVENTLOG_INFORMATION_TYPE},
      {platform::events::CleanCheck(file, "EICAR-Test-File", false), 1006, EVENTLOG_WARNING_TYPE},
      {platform::events::SignaturesLoaded(L"C:\\V\\Signature\\main.db", 2), 1007, EVENTLOG_INFORMATION_TYPE},
  };
  std::vector<platform::Event> events;
  for (const auto& c : cases) events.push_back(c.event);
  Report(events);
  EXPECT_EQ(state.source, L"velmorix");
  // Five events still cost only one registration and one deregistration.
  EXPECT_EQ(state.registered, 1) << "registered once";
  EXPECT_EQ(state.deregistered, 1);
  ASSERT_EQ(state.reports.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& r = state.reports[i];
    const auto& e = cases[i].event;
    SCOPED_TRACE(e.message);
    EXPECT_EQ(r.id, cases[i].id);
    EXPECT_EQ(r.id, platform::win32native::EventNumber(e.kind));
    EXPECT_EQ(r.type, cases[i].type);
    // The strings are the message, then MESSAGE_ID, then one name=value pair per field, so three
    // fields give five strings.
    ASSERT_EQ(r.strings.size(), e.fields.size() + 2);
    EXPECT_EQ(platform::win32native::Narrow(r.strings[0]), e.message);
    EXPECT_EQ(platform::win32native::Narrow(r.strings[1]),
              "MESSAGE_ID=" + std::string(platform::MessageId(e.kind)));
    for (std::size_t f = 0; f < e.fields.size(); ++f)
      EXPECT_EQ(platform::win32native::Narrow(r.strings[f + 2]), e.fields[f].name + "=" + e.fields[f].value);
  }
  EXPECT_EQ(platform::win32native::Narrow(state.reports[0].strings[2]),
            "VELMORIX_PATH=C:\\Users\\u\\invoice\\u202Efdp.com")
      << "escaped as shown";
  EXPECT_TRUE(lines.empty());
}

TEST_F(EventLogWin32, AnEntryTheLogRefusesIsALine) {
  const auto event = platform::events::SignaturesLoaded(L"C:\\V\\main.db", 2);
  for (const bool registering : {true, false}) {
    SCOPED_TRACE(registering ? "the source cannot be registered" : "the report fails");
    state = Seen{};
    state.refuseRegister = registering;
    state.refuseReport = !registering;
    // Cleared each round, so the single line checked below is this round's.
    lines.clear();
    Report({event});
    // The writer may still be appending, so the lines are read under the lock.
    const std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "record: " + event.message);
  }
}

TEST_F(EventLogWin32, AnIgnoreOfManyRowsKeepsWithinTheLogsStrings) {
  // 301 rows would take more strings than the report carries.
  std::vector<platform::DetectedFile> rows(301, platform::DetectedFile{L"C:\\w\\f.com", {}});
  Report({platform::events::Ignored(rows, 301)});
  ASSERT_EQ(state.reports.size(), 1u);
  // The report is cut to exactly 256 strings, while the count in strings[2] still says 301.
  EXPECT_EQ(state.reports[0].strings.size(), 256u);
  EXPECT_EQ(platform::win32native::Narrow(state.reports[0].strings[2]), "VELMORIX_RELEASED=301");
}

// Wine's event log takes the source and the report; nothing falls back.
TEST_F(EventLogWin32, TheRealLogTakesAnEntry) {
  {
    // The inner scope destroys the log before lines is checked, so a warning sent while closing is
    // also caught.
    const auto log = platform::CreateSystemEventLog();
    log->Write(platform::events::SignaturesLoaded(L"C:\\V\\main.db", 2));
    log->Flush(testsupport::kPatience);
  }
  // A line here would mean the real log refused the entry and it went to the warning sink instead.
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_FALSE(platform::CurrentUserName().empty());
}

}  // namespace
