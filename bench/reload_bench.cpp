// A signature file of 32,765 entries put in place during a scan: the time
// the window's thread spends taking it in, and the longest pause of that
// thread (the longest gap between two of its yields) in a scan with the
// swap beside one without. The scan is the real one over 2,000 files, the
// watch the platform's own (inotify), the file renamed in by another thread
// once a quarter of the files are done.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "contain/modLock.h"
#include "detect/modDB.h"
#include "platform/memory_window.h"
#include "platform/runtime.h"
#include "platform/signature_watch.h"
#include "scan/modSearch.h"
#include "signature_table.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 32765;
constexpr int kFiles = 2000;
// The program's folder with its signature folder, and the folder scanned.
struct TempFolder : bench::TempFolder {
  TempFolder() {
    fs::create_directories(path / "Signature");
    fs::create_directories(path / "scanned");
    for (int i = 0; i < kFiles; ++i)
      std::ofstream(path / "scanned" / ("f" + std::to_string(i)), std::ios::binary)
          << "clean file " << i << '\n';
  }
};

const TempFolder& Folder() {
  static const TempFolder folder;
  return folder;
}

// A table of distinct fingerprints of realistic length; `generation` makes
// each one new, so that every swap is of a changed table.
std::string Table(int generation) { return bench::SignatureTable(kEntries, generation); }

void RenameIn(const std::string& bytes) {
  const fs::path folder = Folder().path / "Signature";
  std::ofstream(folder / ".main.db.new", std::ios::binary) << bytes;
  fs::rename(folder / ".main.db.new", folder / "main.db");
}

// Records the gaps between the window's thread's yields.
class TimingRuntime final : public platform::Runtime {
 public:
  void DoEvents() override {
    const Clock::time_point now = Clock::now();
    if (last != Clock::time_point{}) longest = std::max(longest, now - last);
    last = now;
    if (onYield) onYield();
  }
  std::string CommandLine() override { return "/S"; }
  std::filesystem::path ProgramFolder() override { return Folder().path; }
  void MsgBox(const std::string&, const std::string&) override {}
  [[noreturn]] void End(int status) override { std::exit(status); }

  Clock::time_point last{};
  Clock::duration longest{};
  std::function<void()> onYield;
};

// Offers a prepared file to the core, as the platform's watch does once it
// has read one: the window's thread's own cost of a swap, alone.
class Offered final : public platform::SignatureWatch {
 public:
  bool Take(platform::SignatureFileRead& file) override {
    if (!ready) return false;
    file = next;
    ready = false;
    return true;
  }
  bool ready = false;
  platform::SignatureFileRead next;
};

void BM_SwapTime32765(benchmark::State& state) {
  const fs::path path = Folder().path / "Signature/main.db";
  std::ofstream(path, std::ios::binary) << Table(0);
  modDB::Reset();
  modDB::LoadSignatures(path);
  Offered* offered = nullptr;
  platform::SetSignatureWatchFactory([&](const fs::path&) {
    auto w = std::make_unique<Offered>();
    offered = w.get();
    return w;
  });
  modDB::WatchSignatures(path);
  const std::string tables[2] = {Table(1), Table(2)};
  int n = 0;
  for (auto _ : state) {
    offered->next = platform::SignatureFileRead{true, tables[n++ % 2], {}};
    offered->ready = true;
    if (!modDB::TakeNewSignatures()) state.SkipWithError("not taken");
  }
  state.counters["entries"] = static_cast<double>(modDB::state().table.SigCount.value());
  platform::SetSignatureWatchFactory(nullptr);
  modDB::Reset();
}
BENCHMARK(BM_SwapTime32765)->Unit(benchmark::kMillisecond);

// The real scan of 2,000 files with the real watch; with arg 1 a new file is
// renamed in a quarter into the scan, with 0 nothing is.
void BM_LongestPauseOfAScan(benchmark::State& state) {
  const bool swap = state.range(0) != 0;
  const fs::path path = Folder().path / "Signature/main.db";
  std::ofstream(path, std::ios::binary) << Table(0);
  modDB::Reset();
  modSearch::Reset();
  modDB::LoadSignatures(path);
  platform::SetSignatureWatchFactory(platform::NativeSignatureWatch);
  modDB::WatchSignatures(path);
  TimingRuntime runtime;
  platform::SetRuntime(&runtime);
  platform::MemoryWindow window;
  const std::string tables[2] = {Table(1), Table(2)};
  int generation = 0;
  double longestMs = 0, sumMs = 0, swapsInScan = 0;
  std::int64_t scans = 0;
  for (auto _ : state) {
    int yields = 0;
    std::thread writer;
    const std::uint64_t before = modDB::Loads();
    runtime.onYield = [&] {
      if (swap && ++yields == kFiles / 4) writer = std::thread(RenameIn, tables[generation++ % 2]);
    };
    runtime.last = {};
    runtime.longest = {};
    modSearch::ScanFolder(Folder().path / "scanned", window);
    if (writer.joinable()) writer.join();
    if (modDB::Loads() != before) ++swapsInScan;
    // One not taken in the scan comes in before the next.
    while (swap && modDB::Loads() == before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      modDB::TakeNewSignatures();
    }
    const double ms = std::chrono::duration<double, std::milli>(runtime.longest).count();
    longestMs = std::max(longestMs, ms);
    sumMs += ms;
    ++scans;
  }
  state.counters["longest_pause_ms"] = longestMs;
  state.counters["mean_longest_pause_ms"] = sumMs / static_cast<double>(scans);
  state.counters["swapped_in_scan"] = swapsInScan / static_cast<double>(scans);
  platform::SetRuntime(nullptr);
  platform::SetSignatureWatchFactory(nullptr);
  modLock::UnlockAll();
  modDB::Reset();
  modSearch::Reset();
}
BENCHMARK(BM_LongestPauseOfAScan)
    ->ArgName("swap")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
