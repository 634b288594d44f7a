// The real service with clients whose uid and gid differ, a user whose uid
// is another's gid, and a client that died but is not yet reaped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "holdd/policy.h"
#include "support/as_nobody_posix.h"
#include "support/holdd_posix.h"
#include "support/patience.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::Access;
using testsupport::HoldClient;
using testsupport::TestUser;

namespace {

using testsupport::kAttacker;
using testsupport::kGidTwin;
using testsupport::kVictim;

class HolddIds : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms::all);
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
    service_ = std::make_unique<testsupport::HoldService>(
        dir_.path() / "holdd.sock", dir_.path() / "holdd.err",
        std::vector<std::string>{"/usr/bin/setpriv", "--no-new-privs", "--inh-caps=-all",
                                 "--bounding-set=-all,+sys_admin,+dac_read_search,+sys_ptrace", "--"});
    if (!service_->ready()) GTEST_SKIP() << service_->why();
  }

  // A script of `owner`'s, group `owner`'s own group.
  fs::path File(const std::string& name, const TestUser& owner, fs::perms mode = fs::perms(0644)) {
    const fs::path p = dir_.Write(name, "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(::chown(p.c_str(), owner.uid, owner.gid), 0);
    fs::permissions(p, mode);
    return p;
  }

  std::unique_ptr<HoldClient> Client(const TestUser& user) {
    auto c = std::make_unique<HoldClient>(dir_.path() / "holdd.sock", user.uid, user.gid);
    EXPECT_TRUE(c->connected()) << user.name;
    return c;
  }

  std::string ReadAs(const TestUser& user, const fs::path& p) {
    return testsupport::TryAs(user.uid, user.gid, Access::Read, p);
  }

  // One round trip on a fresh connection: every hang-up and death before it
  // has been handled when it returns.
  void Barrier() {
    const int sock = testsupport::ConnectHoldd(dir_.path() / "holdd.sock");
    ASSERT_GE(sock, 0);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(testsupport::Ask(sock, holdproto::Op::Release, fd).rfind("refused 7", 0), 0u);
    ::close(fd);
    ::close(sock);
  }

  // The service's main thread is asleep in epoll_wait: it spins no more.
  // Only a service that never sleeps again runs into the bound.
  bool ServiceSleeps() {
    for (const auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
         std::chrono::steady_clock::now() < end;) {
      std::ifstream stat("/proc/" + std::to_string(service_->pid()) + "/stat");
      std::string all((std::istreambuf_iterator<char>(stat)), {});
      const auto close = all.rfind(')');
      if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'S') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::HoldService> service_;
};

// Who may hold which file, with every user's uid and gid apart.
TEST_F(HolddIds, OwnershipIsTheUidOfClientAndFile) {
  struct Case {
    const char* what;
    TestUser client;
    TestUser owner;
    const char* mode;
    fs::perms perms;
    const char* answer;  // its beginning
  } cases[] = {
      {"own file, read-only", kAttacker, kAttacker, "r", fs::perms(0644), "ok"},
      {"own file, group-less mode", kVictim, kVictim, "r", fs::perms(0600), "ok"},
      {"the file's gid is the client's uid", kGidTwin, kAttacker, "r", fs::perms(0644), "refused 3"},
      {"another user's file", kVictim, kAttacker, "r", fs::perms(0644), "refused 3"},
      {"the gid twin's file, by the user whose gid is its uid", kAttacker, kGidTwin, "r", fs::perms(0644),
       "refused 3"},
      {"another user's file open for writing", kGidTwin, kAttacker, "rw", fs::perms(0666), "ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = File("f" + std::to_string(n++) + ".sh", c.owner, c.perms);
    auto client = Client(c.client);
    const std::string answer = client->Do(std::string("hold ") + c.mode + " " + p.string());
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
    const bool held = answer == "ok";
    // Root reads any mode: only the hold stops it.
    EXPECT_EQ(ReadAs(TestUser{0, 0, "root"}, p), held ? "EPERM" : "ok") << "another process's read";
    if (held) {
      EXPECT_EQ(client->Do("read " + p.string()), "ok") << "the holder reads on";
    }
  }
}

// The per-user bound counts uids: the attacker's clients do not use up the
// connections of the user whose uid is the attacker's gid, nor the reverse.
TEST_F(HolddIds, EachUserIsBoundedByUidAlone) {
  std::vector<std::unique_ptr<HoldClient>> attackers;
  for (std::size_t i = 0; i < holdd::kMaxClientsPerUser; ++i) attackers.push_back(Client(kAttacker));
  const fs::path own = File("twins.sh", kGidTwin), attackers_ = File("attackers.sh", kAttacker);
  auto twin = Client(kGidTwin);
  EXPECT_EQ(twin->Do("hold r " + own.string()), "ok") << "the gid twin is another user";
  HoldClient oneTooMany(dir_.path() / "holdd.sock", kAttacker.uid, kAttacker.gid);
  EXPECT_EQ(oneTooMany.Do("hold r " + attackers_.string()), "gone") << "the attacker's 33rd connection";
  EXPECT_EQ(attackers.back()->Do("hold r " + attackers_.string()), "ok");
}

// A client killed while a forked child keeps its socket open, not reaped:
// its death alone must end its holds, and the service must go back to sleep
// rather than wake for the dead process again and again.
TEST_F(HolddIds, AZombieClientsHoldsEndAndTheServiceSleeps) {
  struct Case {
    const char* what;
    std::vector<std::string> commands;
  } cases[] = {
      {"nothing else keeps the socket", {}},
      {"a forked child keeps the socket", {"fork-keep"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = File("zombie" + std::to_string(n++) + ".sh", kAttacker);
    auto client = Client(kAttacker);
    ASSERT_EQ(client->Do("hold r " + p.string()), "ok");
    for (const auto& command : c.commands) ASSERT_EQ(client->Do(command), "ok");
    ASSERT_EQ(ReadAs(kVictim, p), "EPERM");
    client->KillLeavingZombie();
    Barrier();
    EXPECT_EQ(ReadAs(kVictim, p), "ok") << "the dead client's hold stays";
    EXPECT_TRUE(ServiceSleeps()) << "the service spins on the dead client";
    // Another client of the same user holds as before.
    auto next = Client(kAttacker);
    EXPECT_EQ(next->Do("hold r " + p.string()), "ok");
  }
}

// A start of a held file is refused at its open for execution, and logged
// as a start: the read the kernel makes of it later would be refused too,
// but would name it a read.
TEST_F(HolddIds, AStartIsRefusedAndLoggedAsAStart) {
  const fs::path p = File("started.sh", kAttacker, fs::perms(0755));
  auto client = Client(kAttacker);
  ASSERT_EQ(client->Do("hold r " + p.string()), "ok");
  EXPECT_EQ(testsupport::TryAs(kVictim.uid, kVictim.gid, Access::Exec, p), "EPERM");
  const std::string line = "refused start of " + p.string() + " to process ";
  std::string log;
  // The logging thread writes a moment later; this only bounds a lost line.
  for (const auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
       (log = service_->Log()).find(line) == std::string::npos && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("refused read of " + p.string()), std::string::npos) << log;
}

}  // namespace
