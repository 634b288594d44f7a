// One folder of 1,000 / 10,000 / 100,000 / 1,000,000 empty files scanned with
// the real Qt runtime and a full signature table: the time per file, and the
// resident memory before the scan and at its peak (the kernel's high-water
// mark, reset before each scan). Usage: bench_listing [--max N]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qt_scanner.h"
#include "trees.h"

namespace {

void ResetPeak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, "5", 1);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  long long max = 1'000'000;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--max") == 0 && i + 1 < argc) max = std::atoll(argv[++i]);
  const bench::Tree100k tree = bench::Ensure100k();
  std::vector<std::pair<long long, std::filesystem::path>> folders;
  for (long long n = 1000; n <= max; n *= 10) folders.emplace_back(n, bench::EnsureFlat(n));
  bench::QtScanner scanner(argc, argv, tree.table);
  bench::PrintLoad("before");
  for (const auto& [files, folder] : folders) {
    const std::string last = bench::LastListed(folder).native();
    const int reps = files >= 1'000'000 ? 1 : files >= 100'000 ? 3 : 7;
    std::vector<double> perFile;
    long before = 0, peak = 0;
    for (int r = 0; r < reps; ++r) {
      ResetPeak();
      before = bench::StatusKiB("self", "VmRSS:");
      const auto start = std::chrono::steady_clock::now();
      const std::string caption = scanner.Scan(folder);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      peak = std::max(peak, bench::StatusKiB("self", "VmHWM:") - before);
      if (caption != last || scanner.Rows() != 1)
        return std::fprintf(stderr, "the scan of %lld files ended early\n", files), 1;
      scanner.Release();
      perFile.push_back(seconds / static_cast<double>(files));
    }
    std::printf(
        "%9lld files in one folder: %.2f us per file (median of %d); resident %ld KiB before, +%ld KiB at "
        "the "
        "peak: %.0f bytes per entry\n",
        files, 1e6 * bench::Median(perFile), reps, before, peak, 1024.0 * static_cast<double>(peak) / files);
    std::fflush(stdout);
  }
  bench::PrintLoad("after");
  return 0;
}
