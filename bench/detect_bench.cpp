// Costs of the detection path: the start-up load, one fingerprint, one lookup.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "detect/modDB.h"
#include "detect/modMei.h"
#include "platform/memory_window.h"
#include "signature_table.h"

namespace {

namespace fs = std::filesystem;

using bench::kSuffix;

const fs::path& Folder() {
  static const bench::TempFolder folder;
  return folder.path;
}

fs::path Write(const std::string& name, const std::string& bytes) {
  const fs::path path = Folder() / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A full table: 32,766 distinct fingerprints of realistic length.
const fs::path& FullTable() {
  static const fs::path path = Write("main.db", bench::SignatureTable(32766));
  return path;
}

void LoadFullTable() {
  modDB::Reset();
  modDB::LoadSignatures(FullTable());
}

void BM_LoadSignatures32766(benchmark::State& state) {
  for (auto _ : state) LoadFullTable();
  state.counters["entries"] = static_cast<double>(modDB::state().table.SigCount.value());
}
BENCHMARK(BM_LoadSignatures32766)->Unit(benchmark::kMillisecond);

void BM_FingerprintCachedFile(benchmark::State& state) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), '\0');
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k % 251);
  const fs::path path = Write("file" + std::to_string(state.range(0)), bytes);
  modMei::Fingerprint(path, modMei::kWindow);  // into the page cache
  for (auto _ : state) benchmark::DoNotOptimize(modMei::Fingerprint(path, modMei::kWindow));
}
BENCHMARK(BM_FingerprintCachedFile)->Arg(1000)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The index against the search it replaces, for a miss (every clean file) and
// for the last entry (the search's worst hit).
std::string Probe(bool hit) {
  const auto& t = modDB::state().table;
  return hit ? t.SigHash[static_cast<std::size_t>(static_cast<int>(t.SigCount))]
             : "1FFFFFFF2FFFFFFF" + kSuffix;  // as long as the entries
}

void BM_LookupIndex(benchmark::State& state) {
  LoadFullTable();
  const std::string fp = Probe(state.range(0) != 0);
  const auto& index = modDB::state().table.index;
  for (auto _ : state) benchmark::DoNotOptimize(index.find(fp));
}
BENCHMARK(BM_LookupIndex)->ArgName("hit")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

void BM_LookupLinear(benchmark::State& state) {
  LoadFullTable();
  const std::string fp = Probe(state.range(0) != 0);
  const auto& t = modDB::state().table;
  for (auto _ : state) {
    int found = 0;
    for (int j = 1; j <= t.SigCount; ++j)
      if (t.SigHash[static_cast<std::size_t>(j)] == fp) {
        found = j;
        break;
      }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LookupLinear)->ArgName("hit")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// CheckFile on a clean file: slot copy plus the lookup.
void BM_CheckFileMiss(benchmark::State& state) {
  LoadFullTable();
  platform::MemoryWindow window;
  window.slot.text = Probe(false);
  for (auto _ : state) benchmark::DoNotOptimize(modDB::CheckFile(window, Folder() / "clean"));
}
BENCHMARK(BM_CheckFileMiss)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
