// The lease case: a user holds a file of its own, takes a write lease on it
// and has another of its processes start it. How long that start takes to be
// refused, and how long a third user's read of a fourth user's held file
// waits meanwhile (each figure includes a fork, a user switch and an exit).
// Started here as root with the service on a temporary socket.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/as_nobody_posix.h"
#include "support/holdd_posix.h"
#include "trees.h"

namespace fs = std::filesystem;

namespace {

struct LeaseCase {
  fs::path dir, leased, victims;
  std::unique_ptr<testsupport::HoldService> service;
  std::unique_ptr<testsupport::HoldClient> attacker, victim;
  std::string why;

  LeaseCase() {
    std::string pattern = (fs::temp_directory_path() / "velmorix-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    fs::permissions(dir, fs::perms::all);
    auto script = [&](const char* name, uid_t owner) {
      const fs::path p = dir / name;
      std::ofstream(p) << "#!/bin/sh\nexit 0\n";
      if (::chown(p.c_str(), owner, owner) != 0) std::abort();
      fs::permissions(p, fs::perms(0755));
      return p;
    };
    leased = script("leased.sh", testsupport::kAttacker.uid);
    victims = script("victims.sh", testsupport::kVictim.uid);
    service = std::make_unique<testsupport::HoldService>(dir / "holdd.sock", dir / "holdd.err");
    if (!service->ready()) {
      why = service->why();
      return;
    }
    attacker = std::make_unique<testsupport::HoldClient>(dir / "holdd.sock", testsupport::kAttacker.uid);
    victim = std::make_unique<testsupport::HoldClient>(dir / "holdd.sock", testsupport::kVictim.uid);
    if (attacker->Do("open rw " + leased.string()) != "ok" || attacker->Do("hold-last") != "ok" ||
        attacker->Do("lease") != "ok" || victim->Do("hold r " + victims.string()) != "ok")
      why = "the lease case could not be set up";
  }
  ~LeaseCase() {
    attacker.reset();
    victim.reset();
    service.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

LeaseCase& Case() {
  static LeaseCase c;
  return c;
}

void BM_StartOfALeasedHeldFile(benchmark::State& state) {
  LeaseCase& c = Case();
  if (!c.why.empty()) {
    state.SkipWithError(c.why.c_str());
    return;
  }
  for (auto _ : state)
    if (testsupport::TryAs(testsupport::kAttacker.uid, testsupport::Access::Exec, c.leased) != "EPERM") {
      state.SkipWithError("the start was not refused");
      break;
    }
}
BENCHMARK(BM_StartOfALeasedHeldFile)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_OtherUsersReadWhileTheLeaseStands(benchmark::State& state) {
  LeaseCase& c = Case();
  if (!c.why.empty()) {
    state.SkipWithError(c.why.c_str());
    return;
  }
  for (auto _ : state) {
    // The attacker's start first, then the bystander's read of the victim's file.
    (void)testsupport::TryAs(testsupport::kAttacker.uid, testsupport::Access::Exec, c.leased);
    if (testsupport::TryAs(testsupport::kBystander.uid, testsupport::Access::Read, c.victims) != "EPERM") {
      state.SkipWithError("the read was not refused");
      break;
    }
  }
  if (c.attacker->Do("lease-release") != "ok") state.SkipWithError("the lease did not stand to the end");
}
BENCHMARK(BM_OtherUsersReadWhileTheLeaseStands)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::PrintLoad("before");
  benchmark::RunSpecifiedBenchmarks();
  bench::PrintLoad("after");
  benchmark::Shutdown();
  return 0;
}
