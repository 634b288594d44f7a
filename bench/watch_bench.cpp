// The watcher in the real monitor, on a private bus with the stand-in file
// manager: how long from the announcement of a new folder until its detected
// file is held, and what ticks cost when ten windows show nothing new.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop.h"
#include "testkit/child_posix.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kDetected = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A";

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

using testsupport::Child;
using testsupport::ReadRefused;

// One command to the stand-in file manager, answered once it is done.

// A private bus, the stand-in file manager and the monitor with a signature
// file listing the detected sample.
class Desktop {
 public:
  Desktop() {
    char pattern[] = "/tmp/velmorix-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    WriteFile(root_ / "app/Signature/main.db", "signatures\r\nBD0079914R102910492019018:Bench.Sample\r\n");
    fs::copy_file(VELMORIX_BINARY_DIR "/src/app/velmorix", root_ / "app/velmorix");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    bus_ = std::make_unique<Child>(testsupport::PrivateBusCommand(root_ / "run/bus"),
                                   std::vector<std::string>{});
    const std::string address = bus_->ReadLine();
    const std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + address, "QT_QPA_PLATFORM=offscreen",
                                       "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                       "HOME=" + root_.string()};
    fm_ = std::make_unique<Child>(
        std::vector<std::string>{VELMORIX_BINARY_DIR "/tools/velmorix-fake-filemanager", "--bus", address},
        env);
    fm_->ReadLine();
    monitor_ =
        std::make_unique<Child>(std::vector<std::string>{(root_ / "app/velmorix").string(), "/S"}, env);
  }
  ~Desktop() {
    monitor_.reset();
    fm_.reset();
    bus_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path NewFolder(bool detected, int plainFiles = 1) {
    const fs::path folder = root_ / "w" / std::to_string(++folders_);
    if (detected) WriteFile(folder / "sample", kDetected);
    for (int i = 0; i < (detected ? 0 : plainFiles); ++i)
      WriteFile(folder / ("plain" + std::to_string(i)), "plain\n");
    return folder;
  }
  void Show(const std::string& window, const fs::path& folder) {
    bench::Command(*fm_, "set /bench/" + window + " file://" + folder.string());
  }
  bool AwaitHeld(const fs::path& file) {
    const auto deadline = Clock::now() + 30s;
    while (!ReadRefused(file))
      if (Clock::now() > deadline) return false;
    return true;
  }
  pid_t monitor() const { return monitor_->pid(); }

 private:
  fs::path root_;
  std::unique_ptr<Child> bus_, fm_, monitor_;
  int folders_ = 0;
};

std::string HoldsMissing() {
  const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (fd < 0) return std::string("kernel holds unavailable: ") + std::strerror(errno);
  ::close(fd);
  return {};
}

// From the PropertiesChanged that shows a new folder to its file held.
void BM_AnnouncedFolderToHeldFile(benchmark::State& state) {
  if (const std::string why = HoldsMissing(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  Desktop desktop;
  std::this_thread::sleep_for(500ms);  // let it start
  std::minstd_rand phase(7);
  for (auto _ : state) {
    const fs::path folder = desktop.NewFolder(true);
    // Announce at every point of the 100 ms tick period, not just after one.
    std::this_thread::sleep_for(std::chrono::milliseconds(phase() % 100));
    const auto start = Clock::now();
    desktop.Show("window", folder);
    if (!desktop.AwaitHeld(folder / "sample")) {
      state.SkipWithError("the file was never held");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_AnnouncedFolderToHeldFile)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The monitor's CPU seconds per second while each iteration sleeps `span`;
// an iteration's time is the CPU it saw the monitor use.
double MonitorCpuPerSecond(benchmark::State& state, Desktop& desktop, std::chrono::seconds span) {
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double before = bench::CpuSeconds(desktop.monitor());
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    const double used = bench::CpuSeconds(desktop.monitor()) - before;
    cpu += used;
    state.SetIterationTime(used);
  }
  return wall > 0 ? cpu / wall : 0;
}

// The monitor's CPU time per second with N windows that show nothing new;
// N = 0 is the idle floor (the memory timer alone).
void BM_TicksWithNothingNew(benchmark::State& state) {
  Desktop desktop;
  const int windows = static_cast<int>(state.range(0));
  fs::path last;
  for (int i = 0; i < windows; ++i) {
    last = desktop.NewFolder(false);
    desktop.Show("window" + std::to_string(i), last);
  }
  std::this_thread::sleep_for(1s);  // past the first scans
  const double cpuPerSecond = MonitorCpuPerSecond(state, desktop, 2s);
  state.counters["cpu_ms_per_s"] = 1000.0 * cpuPerSecond;
  state.counters["cpu_us_per_tick"] = 1e6 * cpuPerSecond * 0.1;  // ticks every 100 ms
}
BENCHMARK(BM_TicksWithNothingNew)
    ->Arg(0)
    ->Arg(10)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// 105 windows on folders of 1,000 files: 101 take the slots and are scanned
// once, 4 wait for room. The monitor's CPU over 5 s after those scans shows
// whether it idles or rescans every tick.
void BM_WindowsPastTheSlotsIdle(benchmark::State& state) {
  Desktop desktop;
  const int windows = static_cast<int>(state.range(0));
  for (int i = 0; i < windows; ++i)
    desktop.Show("window" + std::to_string(i), desktop.NewFolder(false, 1000));
  // Past the first scans: wait until the monitor's CPU stops climbing.
  for (double before = -1, now = bench::CpuSeconds(desktop.monitor()); now != before;
       before = now, std::this_thread::sleep_for(1s), now = bench::CpuSeconds(desktop.monitor())) {
  }
  state.counters["cpu_ms_per_s"] = 1000.0 * MonitorCpuPerSecond(state, desktop, 5s);
}
BENCHMARK(BM_WindowsPastTheSlotsIdle)
    ->Arg(105)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
