// The lease case: a user holds a file of its own, takes a write lease on it
// and has another of its processes start it. How long that start takes to be
// refused, and how long a third user's read of a fourth user's held file
// waits meanwhile (each figure includes a fork, a user switch and an exit).
// Started here as root with the service on a temporary socket.
//
// And a victim's hold answer time (one round trip of the victim's client,
// its judgement included), median and 99th percentile, alone and while
// another user attacks: its namespace's thousands of stacked bind mounts
// making each of its judgements run out of budget; 32 connections with
// requests queued without end; 32 uids of one namespace (subordinate ids),
// each with requests queued without end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testkit/as_nobody_posix.h"
#include "testkit/holdd_posix.h"
#include "trees.h"

namespace fs = std::filesystem;

namespace {

// Builds, once per run, a temporary folder holding one script owned by the attacker and one by the
// victim, starts the hold service there, then has the attacker open its own script read-write,
// hold it and take a lease, while the victim holds its script for reading; any step that fails
// leaves its reason in `why` for the benchmarks to skip with.
struct LeaseCase {
  fs::path dir, leased, victims;
  std::unique_ptr<testsupport::HoldService> service;
  std::unique_ptr<testsupport::HoldClient> attacker, victim;
  std::string why;

  LeaseCase() {
    std::string pattern = (fs::temp_directory_path() / "velmorix-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    // The folder is opened to every user so that processes switched to the attacker, victim and
    // bystander uids can reach the files inside it.
    fs::permissions(dir, fs::perms::all);
    auto script = [&](const char* name, uid_t owner) {
      const fs::path p = dir / name;
      std::ofstream(p) << "#!/bin/sh\nexit 0\n";
      // chown needs root; without it the case cannot be built, so the run stops here.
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
    // The order matters: the lease needs the attacker's read-write open and its hold first, and
    // the victim's hold comes last; any answer other than "ok" marks the whole case as failed.
    if (attacker->Do("open rw " + leased.string()) != "ok" || attacker->Do("hold-last") != "ok" ||
        attacker->Do("lease") != "ok" || victim->Do("hold r " + victims.string()) != "ok")
      why = "the lease case could not be set up";
  }
  // The clients are closed before the service they talk to is stopped, and the folder is removed
  // last, with errors ignored.
  ~LeaseCase() {
    attacker.reset();
    victim.reset();
    service.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// A function-local static, so both lease benchmarks share one setup and one standing lease; it is
// built on first use and destroyed at exit.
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
  // Benchmarks run in registration order, so the lease is released only here, after both lease
  // benchmarks; an answer other than "ok" means the lease did not survive them.
  if (c.attacker->Do("lease-release") != "ok") state.SkipWithError("the lease did not stand to the end");
}
BENCHMARK(BM_OtherUsersReadWhileTheLeaseStands)->Iterations(200)->Unit(benchmark::kMillisecond);

// A service, a victim's held file and an attack in progress.
struct VictimCase {
  fs::path dir, victims;
  std::unique_ptr<testsupport::HoldService> service;
  std::unique_ptr<testsupport::HoldClient> victim;
  std::unique_ptr<testsupport::SubIdNamespace> ns;
  std::vector<std::unique_ptr<testsupport::HoldClient>> attackers;
  std::string why, note;

  // Unlike the lease case, one of these is built and torn down for each benchmark, so no attack
  // carries over into the next benchmark.
  enum class Attack { None, StackedMounts, QueuedRequests, ManyUids };
  explicit VictimCase(Attack attack) {
    std::string pattern = (fs::temp_directory_path() / "velmorix-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    fs::permissions(dir, fs::perms::all);
    auto file = [&](const char* name, uid_t owner, gid_t group) {
      const fs::path p = dir / name;
      std::ofstream(p) << "x";
      if (::chown(p.c_str(), owner, group) != 0) std::abort();
      fs::permissions(p, fs::perms(0644));
      return p;
    };
    const auto& a = testsupport::kAttacker;
    victims = file("victims", testsupport::kVictim.uid, testsupport::kVictim.gid);
    const fs::path mine = file("attackers", a.uid, a.gid);
    const fs::path anyones = file("anyones", 0, 0);
    // The root-owned file is opened to every user so that the namespace's mapped uids can flood it
    // with read-write holds.
    fs::permissions(anyones, fs::perms(0666));
    service = std::make_unique<testsupport::HoldService>(dir / "holdd.sock", dir / "holdd.err");
    if (!service->ready()) {
      why = service->why();
      return;
    }
    const fs::path sock = dir / "holdd.sock";
    if (attack == Attack::StackedMounts) {
      const fs::path stack = dir / "binds";
      fs::create_directories(stack);
      if (::chown(stack.c_str(), a.uid, a.gid) != 0) std::abort();
      const fs::path said = dir / "stack.out";
      // The lambda runs as the attacker client: it puts its own file on descriptor 100, stacks up
      // to 20,000 bind mounts and writes a summary to stack.out; it returns "open" if fd 100
      // cannot be set, and otherwise the stacking result.
      attackers.push_back(std::make_unique<testsupport::HoldClient>(sock, a.uid, a.gid, [=] {
        const int fd = ::open(mine.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::dup2(fd, 100) != 100) return std::string("open");
        const auto r =
            testsupport::StackBindMounts(stack, 20000, std::chrono::seconds(90), std::chrono::seconds(2));
        std::ofstream(said) << r.mounts << " bind mounts, a full read of their mountinfo " << r.read.count()
                            << " ms";
        return r.failed;
      }));
      if (!attackers.back()->connected()) {
        why = attackers.back()->greeting();
        return;
      }
      // The summary file is read only after the client has connected, and its first line becomes
      // the benchmark's label.
      std::ifstream in(said);
      std::getline(in, note);
      // The flood names the file through /proc/self/fd/100, so every request it sends is judged
      // inside the namespace with the stacked mounts.
      if (attackers.back()->Do("flood r /proc/self/fd/100") != "ok") why = "no flood";
    } else if (attack == Attack::QueuedRequests) {
      // Stops at the first client that fails, with `why` set to "no flood".
      for (int i = 0; i < 32 && why.empty(); ++i) {
        attackers.push_back(std::make_unique<testsupport::HoldClient>(sock, a.uid, a.gid));
        if (attackers.back()->Do("flood r " + mine.string()) != "ok") why = "no flood";
      }
      note = "32 connections, 16 requests each ahead of their answers";
    } else if (attack == Attack::ManyUids) {
      ns = std::make_unique<testsupport::SubIdNamespace>(a.uid, a.gid, 300000, 65536);
      if (!ns->why().empty()) {
        why = ns->why();
        return;
      }
      // Each of the 32 clients runs as a different uid of the namespace, 1000 to 1031; a refused
      // flood leaves that client's greeting in `why`.
      for (uid_t i = 0; i < 32 && why.empty(); ++i) {
        attackers.push_back(std::make_unique<testsupport::HoldClient>(sock, a.uid, a.gid, ns->As(1000 + i)));
        if (attackers.back()->Do("flood rw " + anyones.string()) != "ok") why = attackers.back()->greeting();
      }
      note = "32 uids of one namespace, 16 requests each ahead of their answers";
    }
    // The victim connects only after the attack is in place, and its first hold is sent only if
    // nothing has failed so far.
    victim =
        std::make_unique<testsupport::HoldClient>(sock, testsupport::kVictim.uid, testsupport::kVictim.gid);
    if (why.empty() && victim->Do("hold r " + victims.string()) != "ok")
      why = "the victim's hold was refused";
  }
  // The attackers are closed first so that their floods stop before the victim, the namespace and
  // the service are torn down.
  ~VictimCase() {
    attackers.clear();
    victim.reset();
    ns.reset();
    service.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Times each of the victim's hold requests as one round trip. The time is recorded before the
// answer is checked, so a refused hold still adds its sample.
void VictimsHold(benchmark::State& state, VictimCase::Attack attack) {
  VictimCase c(attack);
  if (!c.why.empty()) {
    state.SkipWithError(c.why.c_str());
    return;
  }
  std::vector<double> ms;
  const std::string ask = "hold r " + c.victims.string();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string a = c.victim->Do(ask);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (a != "ok") {
      state.SkipWithError(("the victim's hold: " + a).c_str());
      break;
    }
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  // With 1,000 samples, the median is ms[500] and the 99th percentile is ms[min(999, 990)] =
  // ms[990].
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
  if (!c.note.empty()) state.SetLabel(c.note);
}

void BM_VictimsHoldAlone(benchmark::State& s) { VictimsHold(s, VictimCase::Attack::None); }
void BM_VictimsHoldUnderStackedMounts(benchmark::State& s) {
  VictimsHold(s, VictimCase::Attack::StackedMounts);
}
void BM_VictimsHoldUnderQueuedRequests(benchmark::State& s) {
  VictimsHold(s, VictimCase::Attack::QueuedRequests);
}
void BM_VictimsHoldUnderManyUids(benchmark::State& s) { VictimsHold(s, VictimCase::Attack::ManyUids); }
BENCHMARK(BM_VictimsHoldAlone)->Iterations(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VictimsHoldUnderStackedMounts)->Iterations(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VictimsHoldUnderQueuedRequests)->Iterations(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VictimsHoldUnderManyUids)->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace

// A custom main, so that PrintLoad can report the system load before and after every benchmark has
// run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::PrintLoad("before");
  benchmark::RunSpecifiedBenchmarks();
  bench::PrintLoad("after");
  benchmark::Shutdown();
  return 0;
}
