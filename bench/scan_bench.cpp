// The scanner with the real Qt runtime over 100,000 files in 100 folders and
// a full signature table, beside the bare loop (bare_loop.h: readdir, then
// per file one stat, one open, two reads, one close). Single walks of each,
// interleaved in one process so that other load on the machine falls on both
// alike; the medians and their ratio are printed. Then, during scans, clicks
// posted from another thread as the window system posts them, and the time
// from each click to its handler.
// With --readers N, N reader threads while reads are quick (the machine's by
// default); --most N, at most N while they are slow (N = the readers: fixed);
// --plain, the plain calls rather than io_uring; with --watched, every folder
// of the tree under an inotify watch of the arrivals' mask, as the real
// monitor keeps the shown folders. Usage: bench_scan [--reps N]
// [--scanner-only] [--readers N] [--most N] [--plain] [--watched]
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bare_loop.h"
#include "platform/read_ahead.h"
#include "qt_scanner.h"
#include "trees.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuNow(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The window's thread's CPU time, and the process's with the readers'.
struct Timing {
  double wall, cpu, all;
};

template <class F>
Timing Time(F f) {
  const double cpu = CpuNow();
  const double all = CpuNow(CLOCK_PROCESS_CPUTIME_ID);
  const auto start = Clock::now();
  f();
  return {std::chrono::duration<double>(Clock::now() - start).count(), CpuNow() - cpu,
          CpuNow(CLOCK_PROCESS_CPUTIME_ID) - all};
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 9;
  bool scannerOnly = false;
  bool watched = false;
  int readers = -1;
  int most = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--most") == 0 && i + 1 < argc) most = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--plain") == 0) platform::ForcePlainReads(true);
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) reps = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--scanner-only") == 0) scannerOnly = true;
    if (std::strcmp(argv[i], "--readers") == 0 && i + 1 < argc) readers = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--watched") == 0) watched = true;
  }
  const bench::Tree100k tree = bench::Ensure100k();
  if (readers > 0 || most >= 0) {
    platform::ReadAheadLimits limits = platform::CurrentReadAheadLimits();
    if (readers > 0) limits.readers = static_cast<std::size_t>(readers);
    if (most >= 0) limits.mostReaders = static_cast<std::size_t>(most);
    platform::SetReadAheadLimits(limits);
  }
  const platform::ReadAheadLimits limits = platform::CurrentReadAheadLimits();
  std::printf("%zu to %zu readers, %zu files ahead\n", limits.readers, limits.mostReaders, limits.ahead);
  const int watch = watched ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
  if (watched) {
    int folders = ::inotify_add_watch(watch, tree.root.c_str(),
                                      IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) >= 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.root))
      if (entry.is_directory() &&
          ::inotify_add_watch(watch, entry.path().c_str(),
                              IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) >= 0)
        ++folders;
    std::printf("%d folders watched\n", folders);
  }
  bench::QtScanner scanner(argc, argv, tree.table);
  if (scanner.SigCount() != bench::kEntries)
    return std::fprintf(stderr, "the table did not load in full\n"), 1;
  bench::PrintLoad("before");

  const auto scan = [&] {
    if (scanner.Scan(tree.root) != tree.last.native())
      std::fprintf(stderr, "the scan ended early\n"), std::exit(1);
    if (scanner.Rows() != 2) std::fprintf(stderr, "%d rows, not 2\n", scanner.Rows()), std::exit(1);
    scanner.Release();
  };
  const auto bare = [&] {
    if (bench::BareReaddirWalk(tree.root.native()) != tree.kFiles)
      std::fprintf(stderr, "bare loop missed files\n"), std::exit(1);
  };
  bare();  // into the cache
  std::vector<double> bareWall, bareCpu, scanWall, scanCpu, scanAll;
  for (int r = 0; r < reps; ++r) {
    for (int k = 0; k < 2; ++k) {
      if (scannerOnly && (r + k) % 2 == 0) continue;
      const bool reference = (r + k) % 2 == 0;
      const Timing t = reference ? Time(bare) : Time(scan);
      (reference ? bareWall : scanWall).push_back(t.wall);
      (reference ? bareCpu : scanCpu).push_back(t.cpu);
      if (!reference) scanAll.push_back(t.all);
    }
    if (!scannerOnly)
      std::printf("run %d: bare loop %.3f s (cpu %.3f), scanner %.3f s (cpu %.3f, with its readers %.3f)\n",
                  r + 1, bareWall.back(), bareCpu.back(), scanWall.back(), scanCpu.back(), scanAll.back());
    std::fflush(stdout);
  }
  const double sw = bench::Median(scanWall), sc = bench::Median(scanCpu);
  if (scannerOnly) {
    std::printf("scanner %.3f s (cpu %.3f, with its readers %.3f) median of %d\n", sw, sc,
                bench::Median(scanAll), reps);
    return 0;
  }
  const double bw = bench::Median(bareWall), bc = bench::Median(bareCpu);
  std::printf(
      "medians of %d: bare loop %.0f files/s, scanner %.0f files/s; the scanner takes %.2fx the bare loop's "
      "wall time and %.2fx its CPU time (%.2fx with its readers')\n",
      reps, 1e5 / bw, 1e5 / sw, sw / bw, sc / bc, bench::Median(scanAll) / bc);

  // Clicks on "Ignore" during scans, 1 to 5 ms apart; each is timed from its
  // posting to the moment its handler has run.
  auto* ignore = scanner.window().findChild<QAbstractButton*>(QStringLiteral("kvbutton1"));
  std::vector<double> latencies;
  std::atomic<Clock::rep> posted{0};
  std::atomic<std::size_t> handled{0};
  QObject::connect(ignore, &QAbstractButton::clicked, ignore, [&] {
    const Clock::duration since(Clock::now().time_since_epoch().count() - posted.load());
    latencies.push_back(std::chrono::duration<double>(since).count());
    handled = latencies.size();
  });
  std::atomic<bool> scanning{true};
  std::thread stream([&] {
    std::minstd_rand random(15);
    std::size_t sent = 0;
    while (scanning) {
      std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 4000));
      if (handled < sent) continue;  // one click in flight at a time
      posted = Clock::now().time_since_epoch().count();
      QMetaObject::invokeMethod(
          ignore, [ignore] { ignore->click(); }, Qt::QueuedConnection);
      ++sent;
    }
  });
  for (int i = 0; i < 2; ++i) {
    scanner.Scan(tree.root);
    scanner.Release();
  }
  scanning = false;
  stream.join();
  QCoreApplication::processEvents();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty())
    std::printf(
        "click to its handler during a scan: median %.3f ms, 99th percentile %.3f ms, max %.3f ms (%zu "
        "clicks)\n",
        1e3 * latencies[latencies.size() / 2], 1e3 * latencies[latencies.size() * 99 / 100],
        1e3 * latencies.back(), latencies.size());
  bench::PrintLoad("after");
  if (watch >= 0) ::close(watch);
  return 0;
}
