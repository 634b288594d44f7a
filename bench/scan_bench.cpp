// The scanner over a tree of 100,000 files with a full signature table, beside
// a plain loop that walks the same tree and makes the same system calls per
// file (length, open, two reads, close). Prints both rates and their ratio.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "contain/modLock.h"
#include "detect/modDB.h"
#include "platform/memory_window.h"
#include "scan/modSearch.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTopFolders = 100;
constexpr int kSubFolders = 10;
constexpr int kFilesPerFolder = 100;
constexpr std::int64_t kFiles = std::int64_t{kTopFolders} * kSubFolders * kFilesPerFolder;
constexpr int kEntries = 32766;

// Made once and kept between runs; a marker says the tree is complete.
fs::path BenchFolder() { return fs::temp_directory_path() / "velmorix-scan-bench-v1"; }
fs::path TreeRoot() { return BenchFolder() / "tree"; }
fs::path TableFile() { return BenchFolder() / "main.db"; }

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void Generate() {
  const fs::path marker = BenchFolder() / "complete";
  if (fs::exists(marker)) return;
  std::fprintf(stderr, "generating %lld files under %s\n", static_cast<long long>(kFiles),
               BenchFolder().c_str());
  fs::remove_all(BenchFolder());
  std::mt19937 random(20130101);
  // Bytes below 200 keep every window sum inside 32 bits, so no file fails.
  std::uniform_int_distribution<int> byte(0, 199);
  std::uniform_int_distribution<int> shortLength(0, 4519);
  std::uniform_int_distribution<int> longLength(4520, 64 * 1024);
  std::uniform_int_distribution<int> percent(0, 99);
  std::string bytes;
  for (int a = 0; a < kTopFolders; ++a) {
    for (int b = 0; b < kSubFolders; ++b) {
      const fs::path folder = TreeRoot() / ("dir" + std::to_string(a)) / ("sub" + std::to_string(b));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const int length = percent(random) < 90 ? shortLength(random) : longLength(random);
        bytes.resize(static_cast<std::size_t>(length));
        for (char& c : bytes) c = static_cast<char>(byte(random));
        WriteFile(folder / ("file" + std::to_string(f) + ".bin"), bytes);
      }
    }
  }
  // A full table of fingerprints of the right form that no file here has.
  std::string table = "Velmorix signatures\r\n";
  for (int i = 1; i <= kEntries; ++i) {
    char entry[96];
    std::snprintf(entry, sizeof entry, "%X%X79914R102910492019018:Bench.%d|generated\r\n",
                  0x70000000u + static_cast<unsigned>(i), 0x7FFFFFFFu - static_cast<unsigned>(i), i);
    table += entry;
  }
  WriteFile(TableFile(), table);
  WriteFile(marker, "");
}

// The plain loop: readdir, then stat, open, two reads and close per file.
std::int64_t ReferenceWalk(const std::string& folder, std::string& path) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> subs;
  std::int64_t files = 0;
  unsigned char window[203];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    path = folder + "/" + entry->d_name;
    if (entry->d_type == DT_DIR) {
      subs.push_back(path);
    } else if (entry->d_type == DT_REG) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      const bool longFile = st.st_size >= 4520;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      benchmark::DoNotOptimize(::pread(fd, window, sizeof window, longFile ? 3910 : 0));
      benchmark::DoNotOptimize(::pread(fd, window, sizeof window, longFile ? 4310 : 400));
      ::close(fd);
      ++files;
    }
  }
  ::closedir(dir);
  for (const auto& sub : subs) files += ReferenceWalk(sub, path);
  return files;
}

void BM_ReferenceLoop(benchmark::State& state) {
  std::string path;
  for (auto _ : state) {
    if (ReferenceWalk(TreeRoot().native(), path) != kFiles) state.SkipWithError("the reference missed files");
  }
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(kFiles), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Scanner(benchmark::State& state) {
  platform::MemoryWindow form;
  platform::SetForm1(&form);
  modDB::Reset();
  modDB::LoadSignatures(TableFile());
  if (modDB::state().table.SigCount != kEntries) state.SkipWithError("the table did not load in full");
  for (auto _ : state) {
    form.progress.writes = 0;
    modSearch::ScanFolder(TreeRoot(), form.progress);
    if (form.progress.writes != kFiles) state.SkipWithError("the scanner missed files");
    if (!form.list.rows.empty()) state.SkipWithError("a file matched the table");
  }
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(kFiles), benchmark::Counter::kIsIterationInvariantRate);
  modLock::UnlockAll();
  platform::SetForm1(nullptr);
}

// Single walks, repeated and interleaved, so that other load on the machine
// falls on both alike; the medians are compared.
BENCHMARK(BM_ReferenceLoop)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_Scanner)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();

// Keeps each benchmark's medians to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Median {
    double rate = 0, real = 0, cpu = 0;
  };
  RatioReporter() : benchmark::ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      const auto it = run.counters.find("files_per_second");
      const Median m{it == run.counters.end() ? 0 : it->second.value, run.GetAdjustedRealTime(),
                     run.GetAdjustedCPUTime()};
      (run.benchmark_name().find("Reference") != std::string::npos ? reference : scanner) = m;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  Median reference, scanner;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Generate();
  // Warm the page cache so that both loops see the same cached tree.
  std::string path;
  ReferenceWalk(TreeRoot().native(), path);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& r = reporter.reference;
  const auto& s = reporter.scanner;
  if (r.rate > 0 && s.rate > 0)
    std::printf(
        "medians: reference %.0f files/s, scanner %.0f files/s; the scanner takes %.2fx the reference's "
        "wall time and %.2fx its CPU time\n",
        r.rate, s.rate, s.real / r.real, s.cpu / r.cpu);
  benchmark::Shutdown();
  return 0;
}
