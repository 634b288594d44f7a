// The real monitor from outside, on a private bus with the stand-in file
// manager, beside the bare loop (bare_loop.h) over the same cached tree:
//   - 100,000 files in 100 folders: from the folder shown in the file
//     manager to its last file held, interleaved with the bare loop and the
//     same calls on N threads (N = 1, 2, 4, 8, 16: what the machine can
//     give), each with its CPU (user + system) and the load before and
//     after it; with --compare BUILD, another build's monitor interleaved
//     as one more side;
//   - a close request (SIGTERM) once the scan has reached the middle file,
//     and 25 ms later, until the holds are released and until the process
//     has ended;
//   - with --cold, the same sides with the kernel's caches dropped before
//     each run of each side, interleaved, over a tree on the disk
//     (/var/tmp: the caches of a tmpfs cannot be dropped);
//   - with --huge, one folder of 1,000,000 files: the time, and the
//     monitor's resident memory before and at its peak;
//   - with --deep N [--name NAME] alone, a chain of N folders (each named
//     NAME, "d" unless given) with a listed file at its bottom: the time
//     until it is held and the resident memory before and at the peak.
// Each repetition starts a fresh monitor, so that no hold of the run before
// is left. Usage: bench_monitor [--reps N] [--closes N] [--huge] [--cold]
// [--compare BUILD] | --deep N [--name NAME]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bare_loop.h"
#include "desktop.h"
#include "testkit/child_posix.h"
#include "testkit/deep_tree_posix.h"
#include "trees.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::Child;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Another process's read of the file is refused once the monitor holds it.
bool Held(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char b;
  const bool refused = ::read(fd, &b, 1) < 0 && errno == EPERM;
  ::close(fd);
  return refused;
}

bool AwaitHeld(const fs::path& file, double patience) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(patience);
  const timespec pause{0, 200'000};
  while (!Held(file)) {
    if (Clock::now() > deadline) return false;
    ::nanosleep(&pause, nullptr);
  }
  return true;
}

class Desktop {
 public:
  explicit Desktop(const fs::path& table, const fs::path& other = {}) {
    char pattern[] = "/tmp/velmorix-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    fs::create_directories(root_ / "app/Signature");
    fs::copy_file(table, root_ / "app/Signature/main.db");
    fs::copy_file(VELMORIX_BINARY_DIR "/src/app/velmorix", root_ / "app/velmorix");
    // Beside it in the same folder, so that both find the same signature file.
    if (!other.empty()) fs::copy_file(other / "src/app/velmorix", root_ / "app/velmorix-other");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::create_directories(root_ / "ready");
    bench::WriteBytes(root_ / "ready/sample", bench::kLastContent);
    bus_ = std::make_unique<Child>(testsupport::PrivateBusCommand(root_ / "run/bus"),
                                   std::vector<std::string>{});
    const std::string address = bus_->ReadLine();
    // The hold service refuses other programs' reads of held files.
    const std::string socket = (root_ / "run/holdd.sock").string();
    holdd_ = std::make_unique<Child>(
        std::vector<std::string>{VELMORIX_BINARY_DIR "/holdd/velmorix-holdd", "--socket", socket},
        std::vector<std::string>{"PATH=/usr/bin:/bin"});
    if (holdd_->ReadLine().find("listening") == std::string::npos)
      throw std::runtime_error("velmorix-holdd did not start");
    env_ = {"DBUS_SESSION_BUS_ADDRESS=" + address, "QT_QPA_PLATFORM=offscreen",
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(), "HOME=" + root_.string(),
            "VELMORIX_HOLDD_SOCKET=" + socket};
    fm_ = std::make_unique<Child>(
        std::vector<std::string>{VELMORIX_BINARY_DIR "/tools/velmorix-fake-filemanager", "--bus", address},
        env_);
    fm_->ReadLine();
  }
  ~Desktop() {
    monitor_.reset();
    fm_.reset();
    holdd_.reset();
    bus_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A fresh monitor, running its watch ticks once it has held the ready sample.
  void StartMonitor(bool other = false) {
    bench::Command(*fm_, "remove /bench/tree");
    bench::Command(*fm_, "remove /bench/ready");
    monitor_ = std::make_unique<Child>(
        std::vector<std::string>{(root_ / (other ? "app/velmorix-other" : "app/velmorix")).string(), "/S"},
        env_);
    Show("ready", root_ / "ready");
    if (!AwaitHeld(root_ / "ready/sample", 60)) throw std::runtime_error("the monitor never came up");
  }
  // Signal 0 only waits for an end already asked for.
  int StopMonitor(int signal = SIGTERM) {
    const int status = monitor_->Stop(signal);
    monitor_.reset();
    return status;
  }
  void Show(const std::string& window, const fs::path& folder) {
    bench::Command(*fm_, "set /bench/" + window + " " + testsupport::FileUri(folder));
  }
  std::string pid() const { return std::to_string(monitor_->pid()); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  std::vector<std::string> env_;
  std::unique_ptr<Child> bus_, holdd_, fm_, monitor_;
};

struct Run {
  double seconds;
  bool ok;
  double cpu = 0;  // the monitor's, over the same span
};

Run MonitorScan(Desktop& desktop, const fs::path& folder, const fs::path& last, long* peakKiB = nullptr,
                long* idleKiB = nullptr, bool other = false) {
  desktop.StartMonitor(other);
  if (idleKiB) *idleKiB = bench::StatusKiB(desktop.pid(), "VmRSS:");
  const pid_t pid = static_cast<pid_t>(std::stoi(desktop.pid()));
  const double cpu = bench::CpuSeconds(pid);
  const auto start = Clock::now();
  desktop.Show("tree", folder);
  const bool ok = AwaitHeld(last, 600);
  const double seconds = Seconds(start, Clock::now());
  const double used = bench::CpuSeconds(pid) - cpu;
  if (peakKiB) *peakKiB = bench::StatusKiB(desktop.pid(), "VmHWM:");
  desktop.StopMonitor();
  return {seconds, ok, used};
}

Run Bare(const fs::path& folder, std::int64_t files) {
  const auto start = Clock::now();
  const std::int64_t n = bench::BareNftwWalk(folder.native());
  return {Seconds(start, Clock::now()), n == files};
}

// The file `name` of the folder `dirfd` refuses another process's read.
bool HeldAt(int dirfd, const char* name) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char b;
  const bool refused = ::read(fd, &b, 1) < 0 && errno == EPERM;
  ::close(fd);
  return refused;
}

int Deep(int levels, const std::string& name) {
  char pattern[] = "/tmp/velmorix-bench-table-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) return std::fprintf(stderr, "mkstemp\n"), 1;
  ::close(fd);
  const fs::path table = pattern;
  bench::WriteBytes(table, "signatures\r\nBD0079914R102910492019018:Deep.Bottom\r\n");
  int status = 0;
  {
    Desktop desktop(table);
    // In memory where there is a tmpfs: the disk's cost of 30,000 folders is
    // not the monitor's.
    char shm[] = "/dev/shm/velmorix-bench-deep-XXXXXX";
    const fs::path top = ::mkdtemp(shm) != nullptr ? fs::path(shm) : desktop.root() / "deep";
    fs::create_directories(top);
    struct Remove {  // once the tree is gone
      fs::path folder;
      ~Remove() {
        std::error_code ec;
        fs::remove(folder, ec);
      }
    } remove{top};
    const auto made = Clock::now();
    const testsupport::DeepTree tree(top, levels, {levels}, bench::kLastContent, name);
    if (!tree.ok()) return std::fprintf(stderr, "the tree could not be made\n"), 1;
    std::printf("a chain of %d folders named \"%s\" made in %.2f s\n", levels, name.c_str(),
                Seconds(made, Clock::now()));
    const int bottom = tree.Open(levels);
    bench::PrintLoad("before");
    desktop.StartMonitor();
    const long idle = bench::StatusKiB(desktop.pid(), "VmRSS:");
    const pid_t pid = static_cast<pid_t>(std::stoi(desktop.pid()));
    const double cpu = bench::CpuSeconds(pid);
    const auto start = Clock::now();
    desktop.Show("tree", top);
    const timespec pause{0, 1'000'000};
    bool held = false;
    while (!(held = HeldAt(bottom, "f")) && Seconds(start, Clock::now()) < 600) ::nanosleep(&pause, nullptr);
    const double seconds = Seconds(start, Clock::now());
    const long peak = bench::StatusKiB(desktop.pid(), "VmHWM:");
    std::printf(
        "%d levels: the bottom file %s after %.2f s (monitor cpu %.2f s); resident %ld KiB idle, %ld KiB at "
        "the "
        "peak: %.1f MiB above idle\n",
        levels, held ? "held" : "NOT held", seconds, bench::CpuSeconds(pid) - cpu, idle, peak,
        static_cast<double>(peak - idle) / 1024.0);
    bench::PrintLoad("after");
    ::close(bottom);
    const auto stop = Clock::now();
    desktop.StopMonitor();
    std::printf("the monitor ended %.2f s after the close request\n", Seconds(stop, Clock::now()));
    status = held ? 0 : 1;
  }
  fs::remove(table);
  return status;
}

}  // namespace

// Writes back and drops the page, dentry and inode caches (root only).
bool DropCaches() {
  ::sync();
  const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "3\n", 2) == 2;
  ::close(fd);
  return ok;
}

// This process's own CPU (all its threads), for the loops run in it.
double OwnCpuSeconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
  return seconds(use.ru_utime) + seconds(use.ru_stime);
}

double Load1() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// One way of reading the tree: the bare loop (threads 0), the same calls on
// that many threads, or a monitor.
struct Side {
  std::string name;
  int threads = 0;
  bool monitor = false;
  bool other = false;
  std::vector<double> seconds, cpu, loadBefore, loadAfter;
};

// Each side once per repetition, in an order turned by one each time, so
// that a change of the machine's load falls on all of them.
int Compare(Desktop& desktop, const bench::Tree100k& tree, int reps, bool cold, bool other) {
  std::vector<Side> sides;
  sides.push_back({"bare loop", 0, false, false, {}, {}, {}, {}});
  for (const int n : {1, 2, 4, 8, 16})
    sides.push_back({"loop on " + std::to_string(n) + " threads", n, false, false, {}, {}, {}, {}});
  sides.push_back({"monitor", 0, true, false, {}, {}, {}, {}});
  if (other) sides.push_back({"other monitor", 0, true, true, {}, {}, {}, {}});
  if (!cold) bench::BareNftwWalk(tree.root.native());  // into the cache
  for (int r = 0; r < reps; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
      if (cold && !DropCaches()) return std::fprintf(stderr, "cannot drop the caches (not root?)\n"), 1;
      side.loadBefore.push_back(Load1());
      if (side.monitor) {
        const Run m = MonitorScan(desktop, tree.root, tree.last, nullptr, nullptr, side.other);
        if (!m.ok) return std::fprintf(stderr, "the last file was never held\n"), 1;
        side.seconds.push_back(m.seconds);
        side.cpu.push_back(m.cpu);
      } else {
        const double cpu = OwnCpuSeconds();
        const auto start = Clock::now();
        const std::int64_t n = side.threads == 0 ? bench::BareNftwWalk(tree.root.native())
                                                 : bench::BareInFlightWalk(tree.root.native(), side.threads);
        side.seconds.push_back(Seconds(start, Clock::now()));
        side.cpu.push_back(OwnCpuSeconds() - cpu);
        if (n != tree.kFiles) return std::fprintf(stderr, "%s missed files\n", side.name.c_str()), 1;
      }
      side.loadAfter.push_back(Load1());
    }
    std::printf("%s run %d:", cold ? "cold" : "warm", r + 1);
    for (const Side& side : sides)
      std::printf(" %s %.3f s (cpu %.2f s, load %.1f-%.1f);", side.name.c_str(), side.seconds.back(),
                  side.cpu.back(), side.loadBefore.back(), side.loadAfter.back());
    std::printf("\n");
    std::fflush(stdout);
  }
  const double loop = bench::Median(sides[0].seconds), loopCpu = bench::Median(sides[0].cpu);
  std::printf("100,000 files, %s, medians of %d, against the bare loop (%.3f s, cpu %.2f s):\n",
              cold ? "caches dropped before each run" : "warm", reps, loop, loopCpu);
  for (const Side& side : sides) {
    const double s = bench::Median(side.seconds), c = bench::Median(side.cpu);
    std::printf("  %-22s %.3f s  %.2fx   cpu %.2f s  %.2fx   load %.1f-%.1f\n", side.name.c_str(), s,
                s / loop, c, c / loopCpu, bench::Median(side.loadBefore), bench::Median(side.loadAfter));
  }
  std::fflush(stdout);
  return 0;
}

int main(int argc, char** argv) {
  int reps = 7;
  int closes = 0;  // close requests of each kind; reps, at least 15, by default
  bool huge = false;
  bool cold = false;
  int deep = 0;
  std::string name = "d";
  fs::path other;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--compare") == 0 && i + 1 < argc) other = argv[++i];
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) reps = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--closes") == 0 && i + 1 < argc) closes = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--huge") == 0) huge = true;
    if (std::strcmp(argv[i], "--cold") == 0) cold = true;
    if (std::strcmp(argv[i], "--deep") == 0 && i + 1 < argc) deep = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--name") == 0 && i + 1 < argc) name = argv[++i];
  }
  if (deep > 0) return Deep(deep, name);
  const bench::Tree100k tree = bench::Ensure100k(cold ? bench::DiskBenchRoot() : bench::BenchRoot());
  Desktop desktop(tree.table, other);
  bench::PrintLoad("before");
  const int status = Compare(desktop, tree, reps, cold, !other.empty());
  if (status != 0 || cold) {
    bench::PrintLoad("after");
    return status;
  }

  // The close request is served once the Unload handler has released the
  // holds (the middle file is readable again); the process then ends.
  // More of these than of the scans: the tail is what a user notices. Half
  // are sent the moment the middle file is held, while the alert window is
  // still taking in its new row; half 25 ms later, with the scan alone.
  const int closeReps = closes > 0 ? closes : std::max(reps, 15);
  struct Closes {
    const char* when;
    std::chrono::milliseconds delay;
    bool other;
    std::vector<double> served, ended;
  };
  std::vector<Closes> when = {
      {"as the middle file is detected", std::chrono::milliseconds(0), false, {}, {}},
      {"25 ms after the middle file is detected", std::chrono::milliseconds(25), false, {}, {}}};
  if (!other.empty()) {
    when.push_back({"as the middle file is detected", std::chrono::milliseconds(0), true, {}, {}});
    when.push_back({"25 ms after the middle file is detected", std::chrono::milliseconds(25), true, {}, {}});
  }
  for (int r = 0; r < closeReps; ++r) {
    for (Closes& c : when) {
      desktop.StartMonitor(c.other);
      desktop.Show("tree", tree.root);
      if (!AwaitHeld(tree.middle, 600)) return std::fprintf(stderr, "the middle file was never held\n"), 1;
      std::this_thread::sleep_for(c.delay);
      const auto start = Clock::now();
      ::kill(std::stoi(desktop.pid()), SIGTERM);
      const timespec pause{0, 50'000};
      while (Held(tree.middle) && Seconds(start, Clock::now()) < 60) ::nanosleep(&pause, nullptr);
      c.served.push_back(Seconds(start, Clock::now()));
      const int status = desktop.StopMonitor(0);
      c.ended.push_back(Seconds(start, Clock::now()));
      if (status != 0) return std::fprintf(stderr, "the monitor ended with status %d\n", status), 1;
    }
  }
  const auto maxOf = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  // Nearest rank: of fewer than 100 runs the 99th percentile is the max.
  const auto percentile = [](std::vector<double> v, int p) {
    std::sort(v.begin(), v.end());
    const std::size_t rank = (v.size() * static_cast<std::size_t>(p) + 99) / 100;
    return v[std::max<std::size_t>(rank, 1) - 1];
  };
  for (const Closes& c : when)
    std::printf(
        "%sclose request %s: served (holds released) after median %.2f ms, 90th percentile %.2f ms, "
        "99th percentile %.2f ms, max %.2f ms; process ended after median %.2f ms, max %.2f ms (%d)\n",
        c.other ? "other monitor: " : "", c.when, 1e3 * bench::Median(c.served),
        1e3 * percentile(c.served, 90), 1e3 * percentile(c.served, 99), 1e3 * maxOf(c.served),
        1e3 * bench::Median(c.ended), 1e3 * maxOf(c.ended), closeReps);

  if (huge) {
    const fs::path folder = bench::EnsureFlat(1'000'000);
    const fs::path last = bench::LastListed(folder);
    const Run b = Bare(folder, 1'000'000);
    long peak = 0, idle = 0;
    const Run m = MonitorScan(desktop, folder, last, &peak, &idle);
    if (!m.ok) return std::fprintf(stderr, "the last of 1,000,000 files was never held\n"), 1;
    std::printf(
        "1,000,000 files in one folder: monitor %.2f s (%.2f us per file), bare loop %.2f s; resident %ld "
        "KiB "
        "before, %ld KiB at the peak (%.0f bytes per entry)\n",
        m.seconds, 1e6 * m.seconds / 1e6, b.seconds, idle, peak,
        1024.0 * static_cast<double>(peak - idle) / 1e6);
  }
  bench::PrintLoad("after");
  return 0;
}
