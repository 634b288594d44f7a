// The watch tick: notices folders newly shown in file-manager windows and
// hands each one to the scanner.
#include <filesystem>
#include <span>

#include "app/Form1.h"
#include "detect/modDB.h"
#include "platform/failure.h"
#include "platform/int16.h"
#include "platform/location.h"
#include "platform/runtime.h"
#include "scan/modSearch.h"

namespace app {

namespace {
constexpr std::string_view kFileScheme = "file://";

// Clears the flag however the tick ends.
class TickFlag {
 public:
  explicit TickFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~TickFlag() { flag_ = false; }
  TickFlag(const TickFlag&) = delete;
  TickFlag& operator=(const TickFlag&) = delete;

 private:
  bool& flag_;
};
}  // namespace

std::int32_t Form1::Increment(std::int32_t n) { return platform::CheckedAdd32(n, 1); }
std::int32_t Form1::Decrement(std::int32_t n) { return platform::CheckedAdd32(n, -1); }

void Form1::Timer_Timer() {
  // A tick falling due inside a yield of the running one is skipped.
  if (ticking_) return;
  TickFlag flag(ticking_);
  // A new signature file read since the last tick comes in before any folder.
  platform::Guarded([] { modDB::TakeNewSignatures(); });
  // The tick's one failure exit: whatever fails ends the tick here.
  platform::Guarded([&] { WatchTick(); });
  // What arrived in the shown folders since the last tick, after this
  // tick's new folders.
  platform::Guarded([&] { modSearch::CheckArrivals(window_); });
}

void Form1::WatchTick() {
  if (!ShellWins) platform::Fail("Object variable not set");
  if (ShellWins->Count() <= 0) return;
  // With a new signature table every folder on show counts as new once, so
  // that a file it lists is found there; held files fail their fingerprint
  // and a row's file takes its own row again.
  if (SeenWith != modDB::Loads()) {
    SeenPaths.fill({});
    SeenCount = 0;
    SeenWith = modDB::Loads();
  }

  CurrentPaths.fill({});
  CurrentCount = 0;

  for (const auto& window : ShellWins->Items()) {
    platform::DoEvents();
    if (!window) platform::Fail("Object variable not set");
    if (window->Busy()) continue;
    const std::string location = window->LocationURL();
    if (location.compare(0, kFileScheme.size(), kFileScheme) != 0) continue;
    std::filesystem::path::string_type path = platform::LocationToPath(location);

    // Windows past the slots wait for a tick with room; failing here would
    // rescan the first 101 folders at every tick.
    if (CurrentCount >= kSlots) continue;
    // Recorded before the comparison, so a folder already seen stays seen.
    CurrentPaths[static_cast<std::size_t>(CurrentCount)] = path;
    CurrentCount = Increment(CurrentCount);

    bool seen = false;
    const std::int32_t last = Decrement(SeenCount);
    for (std::int32_t i = 0; i <= last; i = Increment(i)) {
      if (SeenPaths[static_cast<std::size_t>(i)] == path) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    // A folder whose scan failed ends only its own window's turn, and stays
    // unrecorded so that the next tick tries it again.
    bool scanned = false;
    platform::Guarded([&] {
      modSearch::ScanFolder(std::filesystem::path(std::move(path)), window_);
      scanned = true;
    });
    if (!scanned) {
      CurrentCount = Decrement(CurrentCount);
      CurrentPaths[static_cast<std::size_t>(CurrentCount)].clear();
    }
  }

  SeenPaths.fill({});
  SeenCount = 0;
  const std::int32_t last = Decrement(CurrentCount);
  for (std::int32_t i = 0; i <= last; i = Increment(i)) {
    SeenPaths[static_cast<std::size_t>(i)] = CurrentPaths[static_cast<std::size_t>(i)];
    SeenCount = Increment(SeenCount);
  }
  modSearch::WatchOnly(std::span(SeenPaths.data(), static_cast<std::size_t>(SeenCount)));
}

}  // namespace app
