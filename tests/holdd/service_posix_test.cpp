// The real service on a temporary socket, run under the unit's capability
// set, with clients in other processes as other users.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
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
using testsupport::TryAs;

namespace {

using testsupport::kNobody;
using testsupport::kOtherUser;
// Every test file gets this body. Only its being a regular file a shell could start matters, so
// that reads and starts of it have something to be refused.
const std::string kScript = "#!/bin/sh\nexit 0\n";

// Each test gets its own service on a socket in a fresh temporary folder. Helpers make files and
// clients as given uids, and Barrier waits for the service to catch up after a client ends.
class Holdd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is opened to every user so that clients and readers running under other uids can
    // reach the socket and the files in it.
    fs::permissions(dir_.path(), fs::perms::all);
    // Without setpriv the service cannot be run under the reduced capability set these tests are
    // about, so the test is skipped rather than failed.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
    Start();
  }

  // Called once from SetUp and again after service_.reset() to restart with options, as
  // TheTotalIsBoundedAcrossClients does with --max-holds 3.
  void Start(const std::vector<std::string>& options = {}) {
    // The unit's bounding set and no-new-privileges: a 0600 file of a user
    // must still be held (the kernel opens it for every event).
    service_ = std::make_unique<testsupport::HoldService>(
        socket(), dir_.path() / "holdd.err",
        std::vector<std::string>{"/usr/bin/setpriv", "--no-new-privs", "--inh-caps=-all",
                                 "--bounding-set=-all,+sys_admin,+dac_read_search,+sys_ptrace", "--"},
        options);
    // A service that never becomes ready skips the test with its reason, so a machine without the
    // kernel support does not report the holds as broken.
    if (!service_->ready()) GTEST_SKIP() << service_->why();
  }

  // Built from dir_ on every call, so it names the same path after a restart by Start.
  fs::path socket() const { return dir_.path() / "holdd.sock"; }

  // Both uid and gid are set to owner, so here a user's gid is its uid. The default 0755 lets any
  // user read and start the file before a hold.
  fs::path File(const std::string& name, uid_t owner, fs::perms mode = fs::perms(0755)) {
    const fs::path p = dir_.Write(name, kScript);
    // chown needs root, so these tests run as root. A failure is recorded, but the path is still
    // returned and the test goes on.
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    fs::permissions(p, mode);
    return p;
  }

  // The client is returned even when it did not connect, so a test that goes on fails on its
  // answers rather than on a null pointer.
  std::unique_ptr<HoldClient> Client(uid_t uid) {
    auto c = std::make_unique<HoldClient>(socket(), uid);
    EXPECT_TRUE(c->connected());
    return c;
  }

  // One round trip on a fresh connection: the service has handled every
  // hang-up and every death that happened before this returns.
  void Barrier() {
    // A new connection, not a client's own, so the request waits behind whatever the service still
    // has to handle.
    const int sock = testsupport::ConnectHoldd(socket());
    ASSERT_GE(sock, 0);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Nothing holds /dev/null, so its release is expected to be refused with code 7. The refusal
    // only proves that the round trip completed.
    EXPECT_EQ(testsupport::Ask(sock, holdproto::Op::Release, fd).rfind("refused 7", 0), 0u);
    ::close(fd);
    ::close(sock);
  }

  // Returns "ok" or "EPERM", as the tests compare it.
  std::string ReadAs(uid_t uid, const fs::path& p) { return TryAs(uid, Access::Read, p); }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::HoldService> service_;
};

// For each case the other uid reads the file before the hold, is refused while it lasts, and reads
// again after the release. Where the mode is 0700 the other is root, who passes the mode check, so
// only the hold can refuse it.
TEST_F(Holdd, ClientsOwnFilesAreRefusedToEveryOtherProcess) {
  struct Case {
    uid_t client, other;
    fs::perms mode;
  } cases[] = {
      {kNobody, kOtherUser, fs::perms(0755)},
      {kNobody, 0, fs::perms(0700)},
      {kOtherUser, kNobody, fs::perms(0755)},
      {kOtherUser, 0, fs::perms(0700)},
  };
  // Numbers the files so that each case has its own file and no hold from an earlier case carries
  // over.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("client " + std::to_string(c.client) + ", other " + std::to_string(c.other));
    const fs::path p = File("own" + std::to_string(n++) + ".sh", c.client, c.mode);
    // Checked first so that a later EPERM can only come from the hold and not from the file's
    // mode.
    ASSERT_EQ(ReadAs(c.other, p), "ok") << "before the hold";
    auto client = Client(c.client);
    ASSERT_EQ(client->Do("hold r " + p.string()), "ok");
    EXPECT_EQ(ReadAs(c.other, p), "EPERM");
    // A start is refused just as a read is.
    EXPECT_EQ(TryAs(c.other, Access::Exec, p), "EPERM");
    // The client's own read goes through while it holds the file.
    EXPECT_EQ(client->Do("read " + p.string()), "ok") << "the holder reads on";
    ASSERT_EQ(client->Do("release " + p.string()), "ok");
    EXPECT_EQ(ReadAs(c.other, p), "ok");
    EXPECT_EQ(TryAs(c.other, Access::Exec, p), "ok");
  }
}

// Each answer is matched on its beginning: the refusal code and, where given, the start of its
// reason. The one "ok" case shows that a descriptor open for writing is accepted even for root's
// file.
TEST_F(Holdd, WhatTheClientCouldNotOverwriteIsRefusedWithAReason) {
  const fs::path rootsReadable = File("roots.sh", 0, fs::perms(0644));
  const fs::path rootsWritable = File("roots-rw.sh", 0, fs::perms(0666));
  const fs::path own = File("own.sh", kNobody);
  // The folder and the FIFO belong to the client's uid, so their refusal comes from the file type
  // (code 1) and not from ownership (code 3).
  const fs::path folder = dir_.path() / "folder";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chown(fifo.c_str(), kNobody, kNobody), 0);
  struct Case {
    const char* what;
    std::string mode;
    fs::path path;
    std::string answer;  // its beginning
  } cases[] = {
      {"root's file passed read-only", "r", rootsReadable, "refused 3 neither owned"},
      {"root's file passed for writing too", "rw", rootsWritable, "ok"},
      {"a folder", "r", folder, "refused 1 not a regular file"},
      {"a FIFO", "r", fifo, "refused 1"},
      {"a device", "r", "/dev/null", "refused 1"},
      {"an O_PATH descriptor", "path", own, "refused 2 passed as O_PATH"},
      {"a write-only descriptor", "w", own, "refused 2 not open for reading"},
  };
  // One client serves every case, so none of these refusals may end its connection.
  auto client = Client(kNobody);
  for (const auto& c : cases)
    EXPECT_EQ(client->Do("hold " + c.mode + " " + c.path.string()).rfind(c.answer, 0), 0u) << c.what;
  // rootsReadable was refused, so even root still reads it. rootsWritable was held, so root is
  // refused.
  EXPECT_EQ(ReadAs(0, rootsReadable), "ok") << "a refused hold holds nothing";
  EXPECT_EQ(ReadAs(0, rootsWritable), "EPERM");
}

// A client with uid 0 may hold another user's 0600 file.
TEST_F(Holdd, RootClientsHoldAnyRegularFile) {
  const fs::path p = File("users.sh", kNobody, fs::perms(0600));
  auto client = Client(0);
  ASSERT_EQ(client->Do("hold r " + p.string()), "ok");
  EXPECT_EQ(ReadAs(kNobody, p), "EPERM");
}

// bindfs mirrors src at mnt as a FUSE mount. A hold of a file there must be refused with code 4
// and the file system's type.
TEST_F(Holdd, FilesOnFuseAreRefused) {
  if (::access("/usr/bin/bindfs", X_OK) != 0) GTEST_SKIP() << "bindfs is missing (apt-get install bindfs)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here";
  const fs::path src = dir_.path() / "fuse-src", mnt = dir_.path() / "fuse-mnt";
  fs::create_directories(src);
  fs::create_directories(mnt);
  dir_.Write("fuse-src/f", kScript);
  if (std::system(("/usr/bin/bindfs -o allow_other " + src.string() + " " + mnt.string()).c_str()) != 0)
    GTEST_SKIP() << "bindfs could not mount";
  auto client = Client(0);
  EXPECT_EQ(client->Do("hold r " + (mnt / "f").string()),
            "refused 4 on a file system that cannot be held (fuse)");
  // The client ends before the unmount, and the unmount is checked so that the mount does not
  // outlive the temporary folder.
  client.reset();
  EXPECT_EQ(std::system(("/usr/bin/umount " + mnt.string()).c_str()), 0);
}

// Of 302 files, the first 301 fill the client's limit. The 302nd (index 301) is refused with code
// 5 and stays readable. Holding files[0] again answers "ok" without taking a new place. One
// release then frees exactly one place for files[301].
TEST_F(Holdd, AtMost301HoldsPerClient) {
  auto client = Client(kNobody);
  std::vector<fs::path> files;
  for (int i = 0; i < 302; ++i) files.push_back(File("many" + std::to_string(i), kNobody, fs::perms(0644)));
  for (int i = 0; i < 301; ++i) ASSERT_EQ(client->Do("hold r " + files[i].string()), "ok") << i;
  EXPECT_EQ(client->Do("hold r " + files[301].string()).rfind("refused 5", 0), 0u);
  EXPECT_EQ(ReadAs(0, files[301]), "ok");
  EXPECT_EQ(client->Do("hold r " + files[0].string()), "ok") << "held already: no second slot";
  EXPECT_EQ(client->Do("release " + files[0].string()), "ok");
  EXPECT_EQ(client->Do("hold r " + files[301].string()), "ok");
  // A second client of the same user, which ends with the statement, holds files[0] on its own
  // count.
  EXPECT_EQ(Client(kNobody)->Do("hold r " + files[0].string()), "ok") << "the limit is per client";
}

// With the total set to 3, a holds two files and b one, so b's fourth is refused with code 6 and
// root still reads it.
TEST_F(Holdd, TheTotalIsBoundedAcrossClients) {
  service_.reset();
  Start({"--max-holds", "3"});
  auto a = Client(kNobody), b = Client(kOtherUser);
  ASSERT_EQ(a->Do("hold r " + File("t1", kNobody).string()), "ok");
  ASSERT_EQ(a->Do("hold r " + File("t2", kNobody).string()), "ok");
  ASSERT_EQ(b->Do("hold r " + File("t3", kOtherUser).string()), "ok");
  const fs::path fourth = File("t4", kOtherUser);
  EXPECT_EQ(b->Do("hold r " + fourth.string()).rfind("refused 6", 0), 0u);
  EXPECT_EQ(ReadAs(0, fourth), "ok");
  // A release gives its place back at once, and only its own.
  ASSERT_EQ(b->Do("release " + (dir_.path() / "t3").string()), "ok");
  EXPECT_EQ(b->Do("hold r " + fourth.string()), "ok") << "the release gave its place back";
  EXPECT_EQ(a->Do("hold r " + File("t5", kNobody).string()).rfind("refused 6", 0), 0u);
  ASSERT_EQ(b->Do("release " + fourth.string()), "ok");
  ASSERT_EQ(b->Do("hold r " + (dir_.path() / "t3").string()), "ok");
  EXPECT_EQ(b->Do("hold r " + fourth.string()).rfind("refused 6", 0), 0u);
  // a ends with two holds. After the barrier the total is 1, so fourth fits.
  a.reset();
  Barrier();
  EXPECT_EQ(b->Do("hold r " + fourth.string()), "ok") << "a's holds counted no more";
}

// One user cannot take what the other users' monitors need.
TEST_F(Holdd, EachUserIsBounded) {
  // Opens kMaxClientsPerUser connections for nobody. The next one of the same uid is expected to
  // be closed without an answer, "gone".
  std::vector<std::unique_ptr<HoldClient>> clients;
  for (std::size_t i = 0; i < holdd::kMaxClientsPerUser; ++i) clients.push_back(Client(kNobody));
  const fs::path probe = File("probe", kNobody);
  HoldClient oneTooMany(socket(), kNobody);
  EXPECT_EQ(oneTooMany.Do("hold r " + probe.string()), "gone") << "closed at once";
  std::size_t held = 0;
  // Fills each client up to kMaxHoldsPerClient before moving on, so the per-user bound is reached
  // with no client past its own limit. This needs enough of the clients opened above.
  for (std::size_t c = 0; held < holdd::kMaxHoldsPerUser; ++c)
    for (std::size_t i = 0; i < holdproto::kMaxHoldsPerClient && held < holdd::kMaxHoldsPerUser; ++i, ++held)
      ASSERT_EQ(
          clients[c]->Do("hold r " + File("u" + std::to_string(held), kNobody, fs::perms(0644)).string()),
          "ok");
  // At the user's bound, even a client with free places of its own is refused, and the reason
  // names the user.
  EXPECT_EQ(clients.back()->Do("hold r " + probe.string()).rfind("refused 6 the client's user", 0), 0u);
  // A release gives the user's place back, to any of its clients, and
  // takes nothing more: the user is at its bound again once it is taken.
  const fs::path first = dir_.path() / "u0";
  // Trace: releasing u0 lets the last client take probe. u0 is then refused to the first client.
  // Releasing probe lets u0 back, and probe is refused again.
  ASSERT_EQ(clients.front()->Do("release " + first.string()), "ok");
  EXPECT_EQ(clients.back()->Do("hold r " + probe.string()), "ok") << "the release gave the user's place back";
  EXPECT_EQ(clients.front()->Do("hold r " + first.string()).rfind("refused 6 the client's user", 0), 0u);
  ASSERT_EQ(clients.back()->Do("release " + probe.string()), "ok");
  ASSERT_EQ(clients.front()->Do("hold r " + first.string()), "ok");
  EXPECT_EQ(clients.back()->Do("hold r " + probe.string()).rfind("refused 6 the client's user", 0), 0u);
  // Another uid's client is not counted against nobody's bound.
  auto other = Client(kOtherUser);
  EXPECT_EQ(other->Do("hold r " + File("other", kOtherUser).string()), "ok") << "another user still holds";
  // The first client's end drops all its holds, u0 among them, so after the barrier probe fits.
  clients.front().reset();
  Barrier();
  EXPECT_EQ(clients.back()->Do("hold r " + probe.string()), "ok");
}

// Two clients of the same uid hold one file. A third process of that uid is refused until the last
// holder releases.
TEST_F(Holdd, OneFileHeldByTwoClientsAdmitsBoth) {
  const fs::path p = File("shared.sh", kNobody, fs::perms(0644));
  auto a = Client(kNobody), b = Client(kNobody);
  ASSERT_EQ(a->Do("hold r " + p.string()), "ok");
  ASSERT_EQ(b->Do("hold r " + p.string()), "ok");
  EXPECT_EQ(a->Do("read " + p.string()), "ok");
  EXPECT_EQ(b->Do("read " + p.string()), "ok");
  EXPECT_EQ(ReadAs(kNobody, p), "EPERM");
  ASSERT_EQ(a->Do("release " + p.string()), "ok");
  EXPECT_EQ(ReadAs(kNobody, p), "EPERM") << "b holds it still";
  EXPECT_EQ(b->Do("read " + p.string()), "ok");
  ASSERT_EQ(b->Do("release " + p.string()), "ok");
  EXPECT_EQ(ReadAs(kNobody, p), "ok");
}

// How a hold ends, and what does not end it.
TEST_F(Holdd, HoldsEndWithTheClientAndOnlyThen) {
  // released says whether another user can read the file once the barrier has run.
  struct Case {
    const char* what;
    std::vector<std::string> commands;
    int signal;  // sent to the client afterwards, or 0
    bool released;
  } cases[] = {
      {"release on request", {}, 0, true},
      {"a forked child that ends normally", {"fork"}, 0, false},
      {"the client stopped", {}, SIGSTOP, false},
      {"the client killed", {}, SIGKILL, true},
      {"the client killed while a forked child keeps its socket", {"fork-keep"}, SIGKILL, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = File("end" + std::to_string(n++) + ".sh", kNobody);
    auto client = Client(kNobody);
    ASSERT_EQ(client->Do("hold r " + p.string()), "ok");
    // The release case is chosen by its text. Its released flag comes from this request, not from
    // a signal.
    if (std::string(c.what) == "release on request") {
      ASSERT_EQ(client->Do("release " + p.string()), "ok");
    }
    for (const auto& command : c.commands) ASSERT_EQ(client->Do(command), "ok");
    // Sent after the commands, so fork and fork-keep happen while the client is still alive.
    if (c.signal) client->Kill(c.signal);
    Barrier();
    // The reader's exit is the event waited for: a stopped holder must not
    // keep it waiting.
    EXPECT_EQ(ReadAs(kOtherUser, p), c.released ? "ok" : "EPERM");
    // A stopped client is resumed so that it can end normally when it is destroyed at the end of
    // the iteration.
    if (c.signal == SIGSTOP) ::kill(client->pid(), SIGCONT);
  }
}

// Speaks the protocol directly: the test opens the file itself and passes the descriptor with a
// Hold request on its own connection.
TEST_F(Holdd, ClosingTheConnectionReleases) {
  const fs::path p = File("closed.sh", kNobody);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  const int sock = testsupport::ConnectHoldd(socket());
  ASSERT_EQ(testsupport::Ask(sock, holdproto::Op::Hold, fd), "ok");
  // The reader runs as the same uid as this process, so only its being another process matters.
  EXPECT_EQ(ReadAs(kNobody, p), "EPERM") << "the reader is another process than the holder";
  ::close(sock);
  ::close(fd);
  Barrier();
  EXPECT_EQ(ReadAs(kNobody, p), "ok");
}

TEST_F(Holdd, KilledServiceLetsReadersThrough) {
  const fs::path p = File("killed.sh", kNobody);
  auto client = Client(kNobody);
  ASSERT_EQ(client->Do("hold r " + p.string()), "ok");
  ASSERT_EQ(ReadAs(0, p), "EPERM");
  // SIGKILL gives the service no chance to undo its holds. The read right after must still pass.
  service_->Stop(SIGKILL);
  EXPECT_EQ(ReadAs(0, p), "ok");
}

// Each message goes out on a fresh connection of its own. Only the well-formed one leaves its
// connection open, and no case may disturb the holder's hold or connection.
TEST_F(Holdd, MalformedMessagesEndOnlyTheirSendersConnection) {
  const fs::path held = File("held.sh", kNobody);
  auto holder = Client(kNobody);
  ASSERT_EQ(holder->Do("hold r " + held.string()), "ok");
  struct Case {
    const char* what;
    std::string hex;
    int fds;
    const char* answer;
  } cases[] = {
      {"well formed (a refused hold of /dev/null)", "0101000007000000", 1, "open"},
      {"no descriptor", "0101000007000000", 0, "gone"},
      {"two descriptors", "0101000007000000", 2, "gone"},
      {"short", "01010000070000", 1, "gone"},
      {"long", "010100000700000000", 1, "gone"},
      {"oversized", std::string(8192, 'a'), 1, "gone"},
      {"version 2", "0201000007000000", 1, "gone"},
      {"unknown op", "0109000007000000", 1, "gone"},
      {"reserved bits set", "0101ff0007000000", 1, "gone"},
      {"empty", "", 1, "gone"},
  };
  // A new sender for each case, so a connection ended by one case cannot change the next case's
  // answer.
  for (const auto& c : cases) {
    auto sender = Client(kNobody);
    EXPECT_EQ(sender->Do("send " + c.hex + " " + std::to_string(c.fds)), c.answer) << c.what;
  }
  // The holder's file is still refused to root, and the holder can still read it and take new
  // holds.
  EXPECT_EQ(ReadAs(0, held), "EPERM") << "the other client's hold stays";
  EXPECT_EQ(holder->Do("read " + held.string()), "ok");
  const fs::path more = File("more.sh", kNobody);
  EXPECT_EQ(holder->Do("hold r " + more.string()), "ok") << "and its connection too";
}

// Opens 200 clients, each holding its own file, then checks that root is refused every file and
// each holder reads its own. Dropping all clients at once must then free every file.
TEST_F(Holdd, TwoHundredClientsAtOnce) {
  std::vector<std::unique_ptr<HoldClient>> clients;
  std::vector<fs::path> files;
  // Clients are spread over ten uids, 20 connections each.
  for (int i = 0; i < 200; ++i) {
    // Ten users, as each user may have a bounded number of connections.
    const uid_t uid = i % 10 == 0 ? kNobody : kOtherUser + static_cast<uid_t>(i % 10);
    files.push_back(File("c" + std::to_string(i), uid, fs::perms(0644)));
    clients.push_back(Client(uid));
    ASSERT_EQ(clients.back()->Do("hold r " + files.back().string()), "ok") << i;
  }
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(ReadAs(0, files[i]), "EPERM") << i;
    EXPECT_EQ(clients[i]->Do("read " + files[i].string()), "ok") << i;
  }
  // Ends all 200 clients together; after the barrier every file must be readable again.
  clients.clear();
  Barrier();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ReadAs(0, files[i]), "ok") << i;
}

// A second refusal of the same file to the same process must not add a log line.
TEST_F(Holdd, RefusalsAreLoggedOncePerFileAndProcess) {
  const fs::path a = File("logged-a.sh", kNobody), b = File("logged-b.sh", kNobody);
  auto client = Client(kNobody);
  ASSERT_EQ(client->Do("hold r " + a.string()), "ok");
  ASSERT_EQ(client->Do("hold r " + b.string()), "ok");
  // One process reads `a` twice, then `b` once: `b`'s line comes after both.
  const pid_t reader = ::fork();
  // The child's opens or reads are refused, and their results are ignored: only the lines the
  // service logs count.
  if (reader == 0) {
    for (const fs::path* p : {&a, &a, &b}) {
      const int fd = ::open(p->c_str(), O_RDONLY);
      char x;
      (void)!::read(fd, &x, 1);
    }
    ::_exit(0);
  }
  ::waitpid(reader, nullptr, 0);
  // The reader's pid, known only after the fork, is part of each expected line.
  const std::string pid = std::to_string(reader);
  const std::string lineB = "refused read of " + b.string() + " to process " + pid + " (";
  std::string log;
  // The logging thread writes a moment later; this only bounds a lost line.
  for (const auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
       (log = service_->Log()).find(lineB) == std::string::npos && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // lineB is waited for, and a's lines come before it, so both a lines must already be in log.
  ASSERT_NE(log.find(lineB), std::string::npos) << log;
  // Ends with the process name in parentheses and a newline, so the search matches a whole line.
  const std::string lineA = "refused read of " + a.string() + " to process " + pid + " (tests_holdd)\n";
  const auto first = log.find(lineA);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again from first + 1 finds a second copy only if the refusal was logged twice.
  EXPECT_EQ(log.find(lineA, first + 1), std::string::npos) << "logged twice:\n" << log;
}

// What a client passes is the service's to close: once answered, a refused
// hold, a release, a refused release and a client's end leave no descriptor
// of the file in the service.
TEST_F(Holdd, NoDescriptorPassedStaysOpenOnceItsRequestIsDone) {
  // opened counts the entries in the service's /proc fd folder whose link points at file. closed
  // polls until that count is 0, within kPatience.
  const pid_t service = service_->pid();
  const auto opened = [&](const fs::path& file) {
    int n = 0;
    std::error_code e;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(service) + "/fd", e)) {
      std::error_code r;
      n += fs::read_symlink(fd.path(), r) == file;
    }
    return n;
  };
  const auto closed = [&](const fs::path& file) {
    for (const auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(5)))
      if (opened(file) == 0) return true;
    return false;
  };
  using testsupport::kBystander;
  using testsupport::kVictim;
  // File sets the gid to the uid it is given, so own gets chowned again to kVictim's real gid.
  const fs::path roots = File("roots.sh", 0, fs::perms(0644)), own = File("own.sh", kVictim.uid);
  ASSERT_EQ(::chown(own.c_str(), kVictim.uid, kVictim.gid), 0);
  auto client = std::make_unique<HoldClient>(socket(), kVictim.uid, kVictim.gid);
  ASSERT_TRUE(client->connected()) << client->greeting();
  // Each kind of request is repeated 20 times, so a descriptor kept per request shows as a count
  // of 20, not 1.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client->Do("hold r " + roots.string()).rfind("refused 3", 0), 0u);
  EXPECT_TRUE(closed(roots)) << opened(roots) << " refused descriptors kept";
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client->Do("release " + own.string()).rfind("refused 7", 0), 0u);
  EXPECT_TRUE(closed(own)) << opened(own) << " descriptors of releases of nothing kept";
  // The second hold answers "ok" as held already, and one release ends the hold. closed(own) then
  // checks that neither passed descriptor was kept.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(client->Do("hold r " + own.string()), "ok");
    ASSERT_EQ(client->Do("hold r " + own.string()), "ok") << "held already";
    ASSERT_EQ(client->Do("release " + own.string()), "ok");
  }
  EXPECT_TRUE(closed(own)) << opened(own) << " descriptors kept after the releases";
  // A hold is left in place when the client ends. After the barrier its descriptor must be gone,
  // and another uid reads the file.
  ASSERT_EQ(client->Do("hold r " + own.string()), "ok");
  client.reset();
  Barrier();
  EXPECT_TRUE(closed(own)) << opened(own) << " descriptors kept after the client's end";
  EXPECT_EQ(TryAs(kBystander.uid, kBystander.gid, Access::Read, own), "ok");
}

// Where the kernel gives no fanotify group (here: to an unprivileged user;
// under systemd also a system call filter) the service must not exit, or
// socket activation starts it again for every client until systemd takes
// the socket down. It answers every hold with the kernel's reason.
TEST(HolddWithoutAGroup, StaysUpAndRefusesEveryHoldWithTheKernelsReasonSaidOnce) {
  // The service runs as uid and gid 65534 with no extra groups. If the kernel still gives it a
  // fanotify group, the test has nothing to check and is skipped.
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  testsupport::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path sock = dir.path() / "nogroup.sock", err = dir.path() / "holdd.err";
  testsupport::HoldService service(
      sock, err, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  ASSERT_TRUE(service.ready()) << service.why();
  if (service.Log().find("no fanotify group") == std::string::npos)
    GTEST_SKIP() << "the kernel gives an unprivileged user a fanotify group here";
  const std::string reason =
      "refused 8 the kernel gives no fanotify group: Operation not permitted (no CAP_SYS_ADMIN, or a system "
      "call "
      "filter)";
  // Two rounds, each with a new client and two files: four refusals, each also leaving the file
  // readable to root.
  for (int round = 0; round < 2; ++round) {
    HoldClient client(sock, kNobody);
    ASSERT_TRUE(client.connected());
    for (const char* name : {"a.sh", "b.sh"}) {
      const fs::path p = dir.Write(name, kScript);
      ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
      EXPECT_EQ(client.Do("hold r " + p.string()), reason);
      EXPECT_EQ(TryAs(0, Access::Read, p), "ok");
    }
  }
  const std::string log = service.Log();
  const std::string said =
      "velmorix-holdd: the kernel gives no fanotify group: Operation not permitted (no CAP_SYS_ADMIN, or a "
      "system "
      "call filter); every hold is refused until the service can get one\n"
      // Nor can it open its clients' /proc/PID/ns/user (no CAP_SYS_PTRACE).
      "velmorix-holdd: cannot see a client's user namespace (Permission denied); quotas count socket uids\n";
  // The whole log is compared, so a line repeated per hold or per client would fail: each problem
  // is said once.
  EXPECT_EQ(log, said);
  // It stays up through every refusal and still ends with status 0 on SIGTERM.
  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

// A start by hand that cannot serve ends at once and says why: with the
// usage and 2 for what it was given, with one line and 1 for its socket.
struct HandStart {
  // Stays -1 unless the child's end gives a status.
  int status = -1;
  std::string said;
};
// Starts the service with args and PATH only, sending its stderr to err, and reads its first line
// of output.
HandStart StartByHand(const std::vector<std::string>& args, const fs::path& err) {
  std::vector<std::string> argv{testsupport::kHolddBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  // The error file is removed so that said holds only this start's output.
  fs::remove(err);
  testsupport::Child child(argv, {"PATH=/usr/bin:/bin"}, err);
  HandStart r;
  const std::string line = child.ReadLine();
  // An empty first line is taken to mean the process ended by itself, so Stop gets 0 and the
  // status is its own. A line means it is serving, so it is killed.
  r.status = line.empty() ? child.Stop(0) : child.Stop(SIGKILL);
  std::ifstream in(err);
  // said is that first line followed by all of stderr.
  r.said = line + std::string(std::istreambuf_iterator<char>(in), {});
  return r;
}

// Every case must end with status 2, begin with the usage line and bind nothing. The cases include
// zero, one past kMaxHolds, a negative, trailing letters, an empty value, a missing value, a
// misspelled option, a missing or empty socket path and no arguments.
TEST(HolddCommandLine, BadOptionValuesGiveTheUsageAndTwo) {
  testsupport::TempDir dir;
  const std::string sock = (dir.path() / "never.sock").string();
  const std::vector<std::string> cases[] = {
      {"--socket", sock, "--max-holds", "0"},
      {"--socket", sock, "--max-holds", std::to_string(holdd::kMaxHolds + 1)},
      {"--socket", sock, "--max-holds", "-1"},
      {"--socket", sock, "--max-holds", "12x"},
      {"--socket", sock, "--max-holds", ""},
      {"--socket", sock, "--max-holds"},
      {"--socket", sock, "--max-hold", "3"},
      {"--socket"},
      {"--socket", ""},  // no path and nothing passed by systemd
      {},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    const HandStart r = StartByHand(args, dir.path() / "err");
    EXPECT_EQ(r.status, 2) << r.said;
    EXPECT_EQ(r.said.rfind("usage: velmorix-holdd [--socket PATH] [--max-holds N]\n", 0), 0u) << r.said;
    // symlink_status, so that even a dangling link at the path counts as bound.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock))) << "nothing bound";
  }
  // The bounds themselves are values it takes.
  for (const std::string& n : {std::string("1"), std::to_string(holdd::kMaxHolds)}) {
    const HandStart r = StartByHand({"--socket", sock, "--max-holds", n}, dir.path() / "err");
    EXPECT_EQ(r.said.rfind("velmorix-holdd: listening on " + sock, 0), 0u) << n << ": " << r.said;
    // The killed start leaves its socket behind, and it is removed so the next value starts on a
    // clean path.
    fs::remove(sock);
  }
}

// Every path it cannot take must end the start with status 1 and a single line, leaving the
// existing file, the link and the first service's socket as they were.
TEST(HolddCommandLine, ASocketPathItCannotTakeEndsItWithOneLineAndOne) {
  testsupport::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path err = dir.path() / "err";
  const fs::path running = dir.path() / "running.sock";
  testsupport::HoldService first(running, dir.path() / "first.err");
  ASSERT_TRUE(first.ready()) << first.why();
  const fs::path regular = dir.Write("regular", "kept\n");
  const fs::path link = dir.path() / "link.sock";
  fs::create_symlink(running, link);
  // 120 characters plus the folder's path is longer than the 108 bytes of sun_path.
  const std::string tooLong = (dir.path() / std::string(120, 'n')).string();
  const struct {
    fs::path path;
    std::string line;
  } cases[] = {
      {running, "another service listens on " + running.string()},
      {regular, regular.string() + " exists and is not a socket"},
      {link, link.string() + " exists and is not a socket"},
      {dir.path() / "no-folder" / "s.sock",
       (dir.path() / "no-folder" / "s.sock").string() + ": No such file or directory"},
      {tooLong, "socket path empty or too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const HandStart r = StartByHand({"--socket", c.path.string()}, err);
    EXPECT_EQ(r.status, 1) << r.said;
    EXPECT_EQ(r.said, "velmorix-holdd: " + c.line + "\n");
  }
  std::ifstream in(regular);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept\n") << "the file is left as it was";
  EXPECT_TRUE(fs::is_symlink(link));
  // The running service still has its path and answers on it.
  const int sock = testsupport::ConnectHoldd(running);
  ASSERT_GE(sock, 0) << "the second start took the first one's socket";
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(testsupport::Ask(sock, holdproto::Op::Release, fd).rfind("refused 7", 0), 0u);
  ::close(fd);
  ::close(sock);
  // Its status is 0, so the refused starts beside it did not disturb it.
  EXPECT_EQ(first.Stop(SIGTERM), 0);
  // A socket left by a service that ended is taken over.
  const fs::path stale = dir.path() / "stale.sock";
  {
    // Binds and closes without listening, leaving a socket file no service answers on.
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  // The new start must take over that leftover socket rather than refuse it as in use.
  testsupport::HoldService again(stale, dir.path() / "again.err");
  EXPECT_TRUE(again.ready()) << again.why();
  // The mode is checked to be 0666 so that clients of every uid can connect.
  EXPECT_EQ(fs::status(stale).permissions() & fs::perms::all, fs::perms(0666))
      << "every user's monitor connects";
}

// The service needs a descriptor per client's socket and pidfd and one per
// held file, beyond the usual 1024: it raises its own limit to that, or to
// the hard limit where that is lower. Started with the limits given.
TEST(HolddLimits, DescriptorsAreRaisedToWhatItsBoundsNeedWithinTheHardLimit) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is missing";
  // Two descriptors per client, one per hold, plus 4096 to spare. With the hard limit above that,
  // the soft limit is raised to exactly kNeeded; with hard 4096 below it, it is raised to 4096.
  constexpr std::size_t kNeeded = holdd::kMaxClients * 2 + holdd::kMaxHolds + 4096;
  const struct {
    const char* what;
    std::size_t soft, hard;
    std::size_t raised;
  } cases[] = {
      {"a hard limit above its need", 1024, kNeeded + 1000, kNeeded},
      {"a hard limit below its need", 1024, 4096, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const std::string limits = "--nofile=" + std::to_string(c.soft) + ":" + std::to_string(c.hard);
    testsupport::HoldService service(dir.path() / "holdd.sock", dir.path() / "err",
                                     {"/usr/bin/prlimit", limits});
    ASSERT_TRUE(service.ready()) << service.why();
    std::ifstream in("/proc/" + std::to_string(service.pid()) + "/limits");
    std::string line, soft, hard;
    while (std::getline(in, line))
      if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(14)) >> soft >> hard;
    EXPECT_EQ(soft, std::to_string(c.raised));
    EXPECT_EQ(hard, std::to_string(c.hard)) << "the hard limit is left alone";
    EXPECT_EQ(service.Stop(SIGTERM), 0);
  }
}

// Both stop signals end it in order (its group closed, status 0), not by the
// signal's default action.
TEST(HolddLimits, TermAndInterruptEndItInOrder) {
  // Each signal gets a fresh service, and Stop must return status 0 for it.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    testsupport::TempDir dir;
    testsupport::HoldService service(dir.path() / "holdd.sock", dir.path() / "err");
    ASSERT_TRUE(service.ready()) << service.why();
    EXPECT_EQ(service.Stop(signal), 0);
  }
}

// Socket activation: the listening socket comes in as descriptor 3.
TEST(HolddUnits, TakesTheSocketSystemdPasses) {
  // systemd-socket-activate binds a seqpacket socket at sock and starts the service with it only
  // when a client connects.
  const char* activate = "/usr/bin/systemd-socket-activate";
  if (::access(activate, X_OK) != 0) GTEST_SKIP() << activate << " is missing (package systemd)";
  testsupport::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path sock = dir.path() / "activated.sock";
  testsupport::Child service({activate, "--seqpacket", "-l", sock.string(), testsupport::kHolddBinary},
                             {"PATH=/usr/bin:/bin"}, dir.path() / "activate.err");
  // It binds before it waits for the first client; this bounds a failure.
  for (const auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
       !fs::exists(sock) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(sock));
  // The tool creates the socket with its own mode. It is opened to 0666 so that a nobody client
  // can connect.
  fs::permissions(sock, fs::perms(0666));  // the unit's SocketMode
  const fs::path p = dir.Write("held.sh", kScript);
  ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  HoldClient client(sock, kNobody);
  ASSERT_TRUE(client.connected());
  ASSERT_EQ(client.Do("hold r " + p.string()), "ok");
  // Root is refused the held file, so the service took the passed socket and a fanotify group.
  EXPECT_EQ(TryAs(0, Access::Read, p), "EPERM");
}

// Copies both unit files, with the first occurrence of the installed binary path replaced by the
// build's, and expects the verify step to exit 0 and print nothing.
TEST(HolddUnits, SystemdFindsNothingToSayAboutTheUnits) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze, X_OK) != 0) GTEST_SKIP() << analyze << " is missing (package systemd)";
  testsupport::TempDir dir;
  // As installed, but naming the build's binary.
  for (const char* unit : {"velmorix-holdd.socket", "velmorix-holdd.service"}) {
    std::ifstream in(fs::path(VELMORIX_SOURCE_DIR "/holdd") / unit);
    std::string text(std::istreambuf_iterator<char>(in), {});
    const std::string installed = "/usr/lib/velmorix/velmorix-holdd";
    // Only the first occurrence is replaced.
    if (const auto at = text.find(installed); at != std::string::npos)
      text.replace(at, installed.size(), testsupport::kHolddBinary);
    dir.Write(unit, text);
  }
  const std::string command = "cd " + dir.path().string() + " && " + analyze +
                              " verify ./velmorix-holdd.socket ./velmorix-holdd.service > verify.out 2>&1";
  // All verify output goes to verify.out, so an empty file means the verify step said nothing
  // about either unit.
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(dir.path() / "verify.out");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "");
}

}  // namespace
