// Files arriving in a shown folder, with the real monitor, the stand-in file
// manager and the hold service: a file renamed in until it is held; 100,000
// files created at once until the last is held, beside the bare loop reading
// them; one file rewritten without pause for 60 s; 100,000 files kept open
// by their writers and written without a close; idle with 1,000 watched
// folders beside idle with none. Run as root (the hold service).
//   bench_arrivals [rename|flood|rewrite|kept|idle]...   (all without arguments)
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop.h"
#include "testkit/child_posix.h"
#include "testkit/holdd_posix.h"
#include "trees.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kDetected = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A";

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class Desktop {
 public:
  Desktop() {
    char pattern[] = "/tmp/velmorix-arrivals-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    fs::create_directories(root_ / "app/Signature");
    WriteFile(root_ / "app/Signature/main.db", "signatures\r\nBD0079914R102910492019018:Bench.Sample\r\n");
    fs::copy_file(VELMORIX_BINARY_DIR "/src/app/velmorix", root_ / "app/velmorix");
    fs::create_directories(root_ / "run");
    fs::create_directories(root_ / "w");
    fs::create_directories(root_ / "outside");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    holdd_ = std::make_unique<testsupport::HoldService>(root_ / "holdd.sock", root_ / "holdd.err");
    if (!holdd_->ready()) throw std::runtime_error(holdd_->why());
    bus_ = std::make_unique<testsupport::Child>(testsupport::PrivateBusCommand(root_ / "run/bus"),
                                                std::vector<std::string>{});
    const std::string address = bus_->ReadLine();
    const std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + address, "QT_QPA_PLATFORM=offscreen",
                                       "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                       "HOME=" + root_.string(),
                                       "VELMORIX_HOLDD_SOCKET=" + (root_ / "holdd.sock").string()};
    fm_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{VELMORIX_BINARY_DIR "/tools/velmorix-fake-filemanager", "--bus", address},
        env);
    fm_->ReadLine();
    monitor_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{(root_ / "app/velmorix").string(), "/S"}, env, root_ / "monitor.err");
  }
  ~Desktop() {
    monitor_.reset();
    fm_.reset();
    bus_.reset();
    holdd_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  // Shows `folder` and waits until the scan has held `held` there.
  void Show(const fs::path& folder) {
    WriteFile(folder / "shown", kDetected);
    bench::Command(*fm_, "set /bench/window file://" + folder.string());
    if (!AwaitHeld(folder / "shown")) throw std::runtime_error("the shown folder was never scanned");
  }
  static bool AwaitHeld(const fs::path& file) {
    const auto deadline = Clock::now() + 120s;
    while (!testsupport::ReadRefused(file)) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  pid_t monitor() const { return monitor_->pid(); }
  long Kib(const char* field) const { return bench::StatusKiB(std::to_string(monitor()), field); }

 private:
  fs::path root_;
  std::unique_ptr<testsupport::HoldService> holdd_;
  std::unique_ptr<testsupport::Child> bus_, fm_, monitor_;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A file written beside the folder and renamed in, at every point of the
// 100 ms tick period, until another process's read of it is refused.
void RenameUntilHeld() {
  Desktop d;
  const fs::path shown = d.root() / "w/shown";
  fs::create_directories(shown);
  d.Show(shown);
  std::minstd_rand phase(7);
  std::vector<double> ms;
  for (int i = 0; i < 40; ++i) {
    const fs::path part = d.root() / "outside" / ("f" + std::to_string(i) + ".part");
    WriteFile(part, kDetected);
    std::this_thread::sleep_for(std::chrono::milliseconds(phase() % 100));
    const auto start = Clock::now();
    fs::rename(part, shown / ("f" + std::to_string(i)));
    if (!Desktop::AwaitHeld(shown / ("f" + std::to_string(i)))) throw std::runtime_error("never held");
    ms.push_back(Ms(Clock::now() - start));
  }
  std::printf("renamed in until held (%zu files): median %.1f ms, 95th percentile %.1f ms, max %.1f ms\n",
              ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.95), *std::max_element(ms.begin(), ms.end()));
  bench::PrintLoad("after the renames");
}

// 100,000 files created at once; the last one is the detected file.
void Flood() {
  constexpr int kFiles = 100000;
  Desktop d;
  const fs::path shown = d.root() / "w/flood";
  fs::create_directories(shown);
  d.Show(shown);
  const long before = d.Kib("VmRSS");
  const auto start = Clock::now();
  for (int i = 0; i < kFiles - 1; ++i) WriteFile(shown / ("file" + std::to_string(i)), "plain\n");
  WriteFile(shown / "last", kDetected);
  const auto created = Clock::now();
  if (!Desktop::AwaitHeld(shown / "last")) throw std::runtime_error("the last file was never held");
  const auto held = Clock::now();
  // The bare loop: open, read and close each of the same files.
  const auto bare0 = Clock::now();
  char buffer[4096];
  for (const auto& entry : fs::directory_iterator(shown)) {
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::read(fd, buffer, sizeof buffer);
      ::close(fd);
    }
  }
  const auto bare = Clock::now() - bare0;
  std::printf(
      "100,000 files created in a shown folder: created in %.0f ms, the last held %.0f ms after the start "
      "(%.0f ms after the last was created); bare loop reading them %.0f ms; monitor resident %ld KiB "
      "before, peak %ld KiB\n",
      Ms(created - start), Ms(held - start), Ms(held - created), Ms(bare), before, d.Kib("VmHWM"));
  bench::PrintLoad("after the flood");
}

// One file rewritten as fast as possible (truncate, write, close) for 60 s.
void Rewrite() {
  Desktop d;
  const fs::path shown = d.root() / "w/rewrite";
  fs::create_directories(shown);
  d.Show(shown);
  const double cpu0 = bench::CpuSeconds(d.monitor());
  const auto start = Clock::now();
  long rewrites = 0;
  while (Clock::now() - start < 60s) {
    const int fd = ::open((shown / "busy").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    (void)!::write(fd, "plain\n", 6);
    ::close(fd);
    ++rewrites;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = bench::CpuSeconds(d.monitor()) - cpu0;
  std::printf("one file rewritten %ld times in %.0f s: the monitor used %.2f%% of one core\n", rewrites, wall,
              100.0 * cpu / wall);
  bench::PrintLoad("after the rewrites");
}

// 100,000 files created in a shown folder and kept open by their writers
// (processes of up to 16,000 descriptors each, as the descriptor limit
// allows), then written in turn without a close (one pwrite each) for 30 s:
// the monitor's CPU during the storm and in the 5 s after, when the last
// changes come due; then the detected bytes written into one more file,
// kept open, until held.
void KeptOpen() {
  constexpr int kWriters = 100000, kPerProcess = 16000;
  Desktop d;
  const fs::path shown = d.root() / "w/kept";
  fs::create_directories(shown);
  d.Show(shown);
  const int last = ::open((shown / "last").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int go[2], ready[2];
  if (last < 0 || ::pipe(go) != 0 || ::pipe(ready) != 0) throw std::runtime_error("open");
  std::vector<pid_t> children;
  for (int first = 0; first < kWriters; first += kPerProcess) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      std::vector<int> fds;
      for (int i = first; i < std::min(kWriters, first + kPerProcess); ++i) {
        const int fd =
            ::open((shown / ("w" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) ::_exit(1);
        fds.push_back(fd);
      }
      long writes = 0;
      char c = 0;
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      const auto start = Clock::now();
      while (Clock::now() - start < 30s)
        for (const int fd : fds) {
          (void)!::pwrite(fd, "plain\n", 6, 0);
          ++writes;
        }
      (void)!::write(ready[1], &writes, sizeof writes);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    char c;
    if (::read(ready[0], &c, 1) != 1) throw std::runtime_error("a writer failed");
  }
  // The creations' own checks end first.
  std::this_thread::sleep_for(5s);
  const long before = d.Kib("VmRSS");
  const double cpu0 = bench::CpuSeconds(d.monitor());
  const auto start = Clock::now();
  const std::string gos(children.size(), 'g');
  (void)!::write(go[1], gos.data(), gos.size());
  long writes = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    long n = 0;
    if (::read(ready[0], &n, sizeof n) != sizeof n) throw std::runtime_error("a writer failed");
    writes += n;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu1 = bench::CpuSeconds(d.monitor());
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::this_thread::sleep_for(5s);
  const double cpu2 = bench::CpuSeconds(d.monitor());
  const auto written = Clock::now();
  (void)!::write(last, kDetected.data(), kDetected.size());
  if (!Desktop::AwaitHeld(shown / "last")) throw std::runtime_error("never held");
  const auto held = Clock::now();
  std::printf(
      "%d files kept open by %zu writers, written %ld times without a close in %.0f s: the monitor used "
      "%.1f%% "
      "of one core, then %.1f%% in the 5 s after; a detected write into a kept-open file held after %.0f ms; "
      "resident %ld KiB before, peak %ld KiB\n",
      kWriters, children.size(), writes, wall, 100.0 * (cpu1 - cpu0) / wall, 100.0 * (cpu2 - cpu1) / 5.0,
      Ms(held - written), before, d.Kib("VmHWM"));
  ::close(last);
  bench::PrintLoad("after the kept-open writers");
}

// Idle for 30 s, with one shown folder of 1,000 folders and with none.
void Idle() {
  for (const int folders : {0, 1000}) {
    Desktop d;
    const fs::path shown = d.root() / "w/idle";
    fs::create_directories(shown);
    for (int i = 1; i < folders; ++i) fs::create_directories(shown / ("sub" + std::to_string(i)));
    d.Show(shown);
    std::this_thread::sleep_for(2s);
    const double cpu0 = bench::CpuSeconds(d.monitor());
    std::this_thread::sleep_for(30s);
    const double cpu = bench::CpuSeconds(d.monitor()) - cpu0;
    std::printf("idle 30 s with %d watched folders: %.2f%% of one core, resident %ld KiB\n",
                folders == 0 ? 1 : folders, 100.0 * cpu / 30.0, d.Kib("VmRSS"));
  }
  bench::PrintLoad("after idling");
}

}  // namespace

int main(int argc, char** argv) {
  const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (fd < 0) {
    std::printf("skipped: nothing can be held here (%s)\n", std::strerror(errno));
    return 0;
  }
  ::close(fd);
  bench::PrintLoad("at the start");
  std::vector<std::string> runs(argv + 1, argv + argc);
  if (runs.empty()) runs = {"rename", "flood", "rewrite", "kept", "idle"};
  for (const std::string& run : runs) {
    if (run == "rename")
      RenameUntilHeld();
    else if (run == "flood")
      Flood();
    else if (run == "rewrite")
      Rewrite();
    else if (run == "kept")
      KeptOpen();
    else if (run == "idle")
      Idle();
  }
  return 0;
}
