// The cost of holding and releasing a file, in the process alone and through
// the hold service (started here as root on a temporary socket), and how
// long another process's reader of a held file waits before it is refused.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "contain/modLock.h"
#include "platform/kernel_holds.h"
#include "platform/win32_file_api.h"
#include "testkit/holdd_posix.h"

namespace fs = std::filesystem;

namespace {

fs::path BenchFile() {
  // Never destroyed: the exit handler below still needs it.
  static const fs::path* p = new fs::path([] {
    std::string pattern = (fs::temp_directory_path() / "velmorix-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path file = fs::path(pattern) / "held.bin";
    std::ofstream(file) << "MZ";
    std::atexit([] { fs::remove_all(BenchFile().parent_path()); });
    return file;
  }());
  return *p;
}

// The service for every benchmark that needs it, stopped at exit.
testsupport::HoldService* service = nullptr;

bool StartHolds(std::string* why) {
  static const bool once = [] {
    const fs::path dir = BenchFile().parent_path();
    auto* s = new testsupport::HoldService(dir / "holdd.sock", dir / "holdd.err");
    if (s->ready()) ::setenv("VELMORIX_HOLDD_SOCKET", (dir / "holdd.sock").c_str(), 1);
    std::atexit([] { delete service; });
    service = s;
    return true;
  }();
  (void)once;
  if (!service->ready()) {
    *why = service->why();
    return false;
  }
  return platform::StartKernelHolds(why);
}

void BM_LockFileThenUnlockAll(benchmark::State& state) {
  if (state.range(0) != 0) {
    std::string why;
    if (!StartHolds(&why)) {
      state.SkipWithError(("kernel holds not available: " + why).c_str());
      return;
    }
  }
  const fs::path p = BenchFile();
  for (auto _ : state) {
    if (!modLock::LockFile(p)) {
      state.SkipWithError("LockFile failed");
      break;
    }
    modLock::UnlockAll();
  }
}
// 0: before the holds start (in the process only); 1: through the service.
BENCHMARK(BM_LockFileThenUnlockAll)->Arg(0)->Arg(1);

// The service's part alone: one hold and one release, each a round trip.
void BM_ServiceHoldThenRelease(benchmark::State& state) {
  std::string why;
  if (!StartHolds(&why)) {
    state.SkipWithError(("kernel holds not available: " + why).c_str());
    return;
  }
  const int sock = testsupport::ConnectHoldd(BenchFile().parent_path() / "holdd.sock");
  const int fd = ::open(BenchFile().c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    if (testsupport::Ask(sock, holdproto::Op::Hold, fd) != "ok" ||
        testsupport::Ask(sock, holdproto::Op::Release, fd) != "ok") {
      state.SkipWithError("the service refused");
      break;
    }
  }
  ::close(fd);
  ::close(sock);
}
BENCHMARK(BM_ServiceHoldThenRelease);

// A child process reads the held file once per iteration and measures, on
// its own clock, how long the refused read() takes.
void BM_HeldFileReaderRefusal(benchmark::State& state) {
  std::string why;
  if (!StartHolds(&why)) {
    state.SkipWithError(("kernel holds not available: " + why).c_str());
    return;
  }
  const fs::path p = BenchFile();
  if (!modLock::LockFile(p)) {
    state.SkipWithError("LockFile failed");
    return;
  }
  int go[2], back[2];
  if (::pipe(go) != 0 || ::pipe(back) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    ::close(back[0]);
    const int fd = ::open(p.c_str(), O_RDONLY);
    char c;
    while (::read(go[0], &c, 1) == 1) {
      char b;
      const auto t0 = std::chrono::steady_clock::now();
      const ssize_t n = ::pread(fd, &b, 1, 0);
      const auto t1 = std::chrono::steady_clock::now();
      const std::int64_t ns =
          n < 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() : -1;
      if (::write(back[1], &ns, sizeof ns) != sizeof ns) break;
    }
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(back[1]);
  for (auto _ : state) {
    std::int64_t ns = 0;
    if (::write(go[1], "x", 1) != 1 || ::read(back[0], &ns, sizeof ns) != sizeof ns || ns < 0) {
      state.SkipWithError("the reader was not refused");
      break;
    }
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
  }
  ::close(go[1]);
  ::close(back[0]);
  ::waitpid(pid, nullptr, 0);
  modLock::UnlockAll();
}
BENCHMARK(BM_HeldFileReaderRefusal)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
