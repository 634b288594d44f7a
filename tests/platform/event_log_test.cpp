// The record's seam: its kinds' fixed ids, and the writer thread that keeps
// the window's thread from waiting on the log.
#include "platform/event_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "support/modules.h"
#include "support/patience.h"

namespace {

using namespace std::chrono_literals;
using platform::Event;
using platform::EventKind;

// Builds a Held event with no fields whose message "entry n" carries its number, so tests can
// check order and count by message alone.
Event Numbered(int n) { return Event{EventKind::Held, "entry " + std::to_string(n), {}}; }

// The lines that reach standard error, taken by the warning sink.
struct Lines {
  // Every line passed to the warning sink is collected under the mutex and waiters are woken, so a
  // test can wait for lines that the log's writer thread emits.
  Lines() {
    platform::SetWarningSink([this](const std::string& line) {
      const std::lock_guard lock(mutex);
      taken.push_back(line);
      changed.notify_all();
    });
  }
  // The sink captures this object, so it is cleared here to stop later warnings from reaching a
  // destroyed collector.
  ~Lines() { platform::SetWarningSink(nullptr); }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mutex);
    // Returns false if fewer than n lines arrived within the patience, which lets callers assert
    // rather than hang.
    return changed.wait_for(lock, testsupport::kPatience, [&] { return taken.size() >= n; });
  }
  std::vector<std::string> Get() {
    const std::lock_guard lock(mutex);
    return taken;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> taken;
};

// A send that waits until it is let go.
struct Gate {
  void Open() {
    const std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Counts the send before blocking, so waiting counts every send that reached the gate, including
  // those that pass after Open.
  void Pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  bool WaitForSender(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testsupport::kPatience, [&] { return waiting >= n; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;
};

class EventLogTest : public testsupport::ModulesTest {};

// Each id must be 32 lowercase hex characters and differ from every other kind's, checked by
// inserting into a set.
TEST_F(EventLogTest, EachKindHasItsOwnFixedMessageId) {
  std::set<std::string_view> seen;
  for (const EventKind kind : platform::kEventKinds) {
    const std::string_view id = platform::MessageId(kind);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string_view::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << "twice: " << id;
  }
  // Named in the README and in administrators' queries: never changed.
  EXPECT_EQ(platform::MessageId(EventKind::Detected), "46b3e6f385f34afface9dbd50e5ff838");
  EXPECT_EQ(platform::MessageId(EventKind::SignaturesLoaded), "449c3f148a3c45848357389a40820411");
}

// Kinds reporting a find, a refused or lost hold, a failed delete or refused signatures expect
// priority 4; the rest expect 6.
TEST_F(EventLogTest, WhatWasFoundOrStaysReadableIsAWarning) {
  const struct {
    EventKind kind;
    int priority;
  } cases[] = {
      {EventKind::Detected, 4},          {EventKind::Held, 6},
      {EventKind::HoldRefused, 4},       {EventKind::HoldLost, 4},
      {EventKind::Ignored, 6},           {EventKind::Deleted, 6},
      {EventKind::NotDeleted, 4},        {EventKind::SignaturesLoaded, 6},
      {EventKind::SignaturesRefused, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::Priority(c.kind), c.priority) << platform::MessageId(c.kind);
}

// Fields come out in a fixed order; the tab in the path is shown as its escape, and an empty
// identity drops the device and inode fields entirely.
TEST_F(EventLogTest, TheHoldClientsEventsCarryWhoRefusedAndWhy) {
  const platform::FileIdentity id{7, 42, true};
  const struct {
    const char* what;
    Event event;
    EventKind kind;
    std::vector<platform::EventField> fields;
  } cases[] = {
      {"refused by the service",
       platform::events::HoldRefused("/w/a\tb", id, "service", "not your file"),
       EventKind::HoldRefused,
       {{"VELMORIX_PATH", "/w/a\\u0009b"},
        {"VELMORIX_REFUSED_BY", "service"},
        {"VELMORIX_REASON", "not your file"},
        {"VELMORIX_DEVICE", "7"},
        {"VELMORIX_INODE", "42"}}},
      {"lost with the connection",
       platform::events::HoldLost("/w/a", id, "the connection was lost"),
       EventKind::HoldLost,
       {{"VELMORIX_PATH", "/w/a"},
        {"VELMORIX_REASON", "the connection was lost"},
        {"VELMORIX_DEVICE", "7"},
        {"VELMORIX_INODE", "42"}}},
      {"refused without an identity",
       platform::events::HoldRefused("/w/a", {}, "absent", "no service"),
       EventKind::HoldRefused,
       {{"VELMORIX_PATH", "/w/a"}, {"VELMORIX_REFUSED_BY", "absent"}, {"VELMORIX_REASON", "no service"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.event.kind, c.kind);
    EXPECT_EQ(c.event.fields, c.fields);
    // The message must contain the first field's value, which is the displayed path in every case.
    EXPECT_NE(c.event.message.find(c.fields.front().value), std::string::npos) << c.event.message;
  }
}

TEST_F(EventLogTest, EntriesAreSentInOrderOffTheCallersThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::string> sent;
  bool elsewhere = true;
  {
    const auto log = platform::QueuedEventLog([&](const Event& e) {
      const std::lock_guard lock(mutex);
      sent.push_back(e.message);
      // Starts true and is ANDed per send, so a single send on the caller's thread makes it false.
      elsewhere = elsewhere && std::this_thread::get_id() != caller;
      return true;
    });
    for (int i = 0; i < 100; ++i) log->Write(Numbered(i));
    log->Flush(testsupport::kPatience);
    const std::lock_guard lock(mutex);
    ASSERT_EQ(sent.size(), 100u) << "flushed";
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(sent[static_cast<std::size_t>(i)], "entry " + std::to_string(i));
  EXPECT_TRUE(elsewhere);
}

// Both a send that returns false and one that throws should turn the entry into a warning line
// prefixed "record: ".
TEST_F(EventLogTest, AnEntryTheLogDoesNotTakeIsALine) {
  Lines lines;
  const struct {
    const char* what;
    std::function<bool(const Event&)> send;
  } cases[] = {
      {"refused", [](const Event&) { return false; }},
      {"failed", [](const Event&) -> bool { throw std::runtime_error("gone"); }},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto log = platform::QueuedEventLog(c.send);
    log->Write(Event{EventKind::Detected, std::string("found it, ") + c.what, {}});
    // Each case has its own log but shares one collector, so the expected count grows by one per
    // case.
    ASSERT_TRUE(lines.WaitFor(++expected));
    EXPECT_EQ(lines.Get().back(), std::string("record: found it, ") + c.what);
  }
}

// A log that hangs neither holds the writer nor grows without bound, nor
// keeps the process from ending.
TEST_F(EventLogTest, AHungLogCostsTheCallerNothing) {
  Lines lines;
  // The writer thread left behind by reset keeps its copy of the gate; use_count falling back to 1
  // later shows that thread has ended.
  const auto gate = std::make_shared<Gate>();  // the thread left behind still has it
  constexpr std::size_t kBound = 4;
  auto log = platform::QueuedEventLog(
      [gate](const Event&) {
        gate->Pass();
        return true;
      },
      kBound, 50ms);
  log->Write(Numbered(0));
  // Entry 0 is now stuck inside the send, so every following write can only queue or be dropped.
  ASSERT_TRUE(gate->WaitForSender(1));
  const auto start = std::chrono::steady_clock::now();
  // With one entry in the send and a bound of 4, four of these 1000 queue and 1000 - 4 = 996 are
  // dropped.
  for (int i = 1; i <= 1000; ++i) log->Write(Numbered(i));  // 4 wait, the rest are lost
  log->Flush(10ms);
  // Destruction waits only the 50 ms given above before abandoning the blocked thread, which is
  // why the elapsed time stays under the patience.
  log.reset();  // gives up after its 50 ms and leaves the thread behind
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kPatience) << "a hang";
  // Releasing the gate lets the abandoned thread report the dropped count and send what it had
  // queued.
  gate->Open();
  ASSERT_TRUE(lines.WaitFor(1));
  EXPECT_EQ(lines.Get().front(), "996 entries of the record were not written: the log took them too slowly");
  // Entry 0 plus the four queued entries gives 1 + 4 = 5 sends through the gate.
  EXPECT_TRUE(gate->WaitForSender(1 + kBound)) << "what waited is sent still";
  // The thread lets its queue (and the gate) go as it ends: nothing of it is
  // left for a later test's fork to find unreachable.
  const auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
  while (gate.use_count() > 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(gate.use_count(), 1) << "the thread left behind ends once its queue is sent";
}

TEST_F(EventLogTest, RecordAddsTheUserAndGoesToTheInstalledLogOnly) {
  struct Taking final : platform::EventLog {
    void Write(const Event& e) override { got.push_back(e); }
    std::vector<Event> got;
  } log;
  // With no log installed, Record drops the entry.
  platform::Record(Numbered(1));  // none installed: dropped
  platform::SetEventLog(&log);
  platform::Record(Numbered(2));
  // The pointer to the local log is cleared before the log leaves scope; after this, entry 3 is
  // dropped too.
  platform::SetEventLog(nullptr);
  platform::Record(Numbered(3));
  ASSERT_EQ(log.got.size(), 1u);
  EXPECT_EQ(log.got[0].message, "entry 2");
  // Record adds exactly one field, the user, to an event that had none.
  ASSERT_EQ(log.got[0].fields.size(), 1u);
  EXPECT_EQ(log.got[0].fields[0].name, "VELMORIX_USER");
  EXPECT_FALSE(log.got[0].fields[0].value.empty());
}

}  // namespace
