// The hold client in a process of its own (this test program started again
// as a client, driven over its stdin and stdout): how often it tries a
// service that always fails, a client started before its service, and a
// service without a fanotify group.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contain/modLock.h"
#include "platform/kernel_holds.h"
#include "platform/posix/holds.h"
#include "platform/win32_file_api.h"
#include "support/child_posix.h"
#include "support/hold_client_posix.h"
#include "support/holdd_posix.h"
#include "support/socket_posix.h"
#include "support/tempdir.h"
#include "testkit/standin_holdd_posix.h"

namespace fs = std::filesystem;

namespace {

const char* kRole = "VELMORIX_TEST_HOLDS_CLIENT";

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// This program as a hold client on `socket`; its stderr goes to `err`.
class ClientProcess {
 public:
  ClientProcess(const fs::path& socket, const fs::path& err)
      : child_({"/proc/self/exe", "--gtest_filter=HoldsClient.DISABLED_Serve",
                "--gtest_also_run_disabled_tests"},
               {"PATH=/usr/bin:/bin", std::string(kRole) + "=1", "VELMORIX_HOLDD_SOCKET=" + socket.string()},
               err) {}
  // The client's answer to one command (its lines start with "client: ").
  std::string Do(const std::string& command) {
    if (!command.empty()) child_.Write(command);
    for (;;) {
      const std::string line = child_.ReadLine();
      if (line.empty()) return "no answer";
      if (line.rfind("client: ", 0) == 0) return line.substr(8);
    }
  }
  int Quit() {
    child_.Write("quit");
    return child_.Stop(0);
  }

 private:
  testsupport::Child child_;
};

// The client's side: runs only as the child of the tests below.
TEST(HoldsClient, DISABLED_Serve) {
  if (std::getenv(kRole) == nullptr) GTEST_SKIP() << "runs only as the child of the HoldsReconnect tests";
  std::string why;
  const bool up = platform::StartKernelHolds(&why);
  std::printf("client: %s\n", up ? "connected" : "waiting");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line) && line != "quit";) {
    std::string answer = "unknown command";
    if (line.rfind("lock ", 0) == 0) {
      answer = modLock::LockFile(line.substr(5)) ? "locked" : "not locked";
      // The answer comes on the client's thread; the states asked for next are settled.
      if (!testsupport::SettleHolds()) answer = "not settled";
    } else if (line.rfind("state ", 0) == 0) {
      struct stat st {};
      answer = ::stat(line.substr(6).c_str(), &st) == 0
                   ? testsupport::HoldStateName(platform::holds::StatusOf(st.st_dev, st.st_ino).state)
                   : "no such file";
    }
    std::printf("client: %s\n", answer.c_str());
    std::fflush(stdout);
  }
  modLock::UnlockAll();
}

int ListenAt(const fs::path& path) { return testsupport::BindSocketFile(path, SOCK_SEQPACKET, 16); }

// Under systemd every accepted connection of a dead service starts it again;
// a unit started more than five times in ten seconds takes its socket down.
// Counted over a window long enough that load only ever lowers the count:
// the first connection, then tries after 100, 200, 400 and 800 ms, and then
// none before ten seconds are up.
TEST(HoldsReconnect, AServiceThatAlwaysFailsIsTriedAtMostFiveTimesInThreeSeconds) {
  testsupport::TempDir dir;
  const fs::path sock = dir.path() / "failing.sock";
  const int listening = ListenAt(sock);
  ASSERT_GE(listening, 0) << std::strerror(errno);
  ClientProcess client(sock, dir.path() / "client.err");
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> accepted;
  for (;;) {
    int wait = 10'000;
    if (!accepted.empty()) {
      const auto left = std::chrono::seconds(3) - (Clock::now() - accepted.front());
      if (left <= Clock::duration::zero()) break;
      wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{listening, POLLIN, 0};
    if (::poll(&p, 1, wait) != 1) {
      if (accepted.empty()) break;
      continue;
    }
    const int c = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    accepted.push_back(Clock::now());
    ::close(c);  // the service dies at once
  }
  ::close(listening);
  client.Quit();
  ASSERT_FALSE(accepted.empty()) << "the client never connected";
  EXPECT_LE(accepted.size(), 5u) << "tries in the first 3 s";
  EXPECT_GE(accepted.size(), 2u) << "the client gave up trying";
  for (std::size_t i = 2; i < accepted.size(); ++i)
    EXPECT_GE(accepted[i] - accepted[i - 1], std::chrono::milliseconds(100)) << "try " << i + 1;
}

class HoldsReconnectWithService : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms::all);
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  }
  // The service as the unit runs it, or as an unprivileged user, who gets no
  // fanotify group from the kernel.
  void StartService(bool withGroup) {
    std::vector<std::string> prefix = {"/usr/bin/setpriv", "--no-new-privs", "--inh-caps=-all",
                                       "--bounding-set=-all,+sys_admin,+dac_read_search", "--"};
    if (!withGroup) prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    service_ = std::make_unique<testsupport::HoldService>(socket(), dir_.path() / "holdd.err", prefix);
  }
  fs::path socket() const { return dir_.path() / "holdd.sock"; }
  fs::path File(const std::string& name) { return dir_.Write(name, "#!/bin/sh\nexit 0\n"); }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::HoldService> service_;
};

TEST_F(HoldsReconnectWithService, AClientStartedBeforeItsServicePassesItsFilesOnceTheServiceIsThere) {
  const fs::path a = File("before.sh"), b = File("after.sh");
  const fs::path err = dir_.path() / "client.err";
  ClientProcess client(socket(), err);
  ASSERT_EQ(client.Do(""), "waiting");
  ASSERT_EQ(client.Do("lock " + a.string()), "locked");
  EXPECT_EQ(client.Do("state " + a.string()), "waiting");
  EXPECT_FALSE(testsupport::ReadRefused(a)) << "no service, no hold";

  StartService(true);
  if (!service_->ready()) GTEST_SKIP() << service_->why();
  ASSERT_EQ(client.Do("lock " + b.string()), "locked");
  EXPECT_EQ(client.Do("state " + b.string()), "held");
  EXPECT_EQ(client.Do("state " + a.string()), "held") << "the file held before is passed too";
  EXPECT_TRUE(testsupport::ReadRefused(b));
  EXPECT_TRUE(testsupport::ReadRefused(a));
  EXPECT_EQ(client.Quit(), 0);

  const std::string said = Read(err);
  EXPECT_EQ(Count(said, "velmorix: held files stay readable to other programs ("), 1u) << said;
  EXPECT_EQ(Count(said, "velmorix: holds are back"), 1u) << said;
}

TEST_F(HoldsReconnectWithService, AServiceWithoutAGroupStaysUpAndTheClientSaysWhyOnce) {
  StartService(false);
  if (!service_->ready()) GTEST_SKIP() << service_->why();
  const std::string serviceSaid = Read(dir_.path() / "holdd.err");
  if (serviceSaid.find("no fanotify group") == std::string::npos)
    GTEST_SKIP() << "the kernel gives an unprivileged user a fanotify group here";
  const fs::path err = dir_.path() / "client.err";
  ClientProcess client(socket(), err);
  ASSERT_EQ(client.Do(""), "connected");
  for (const char* name : {"one.sh", "two.sh", "three.sh"}) {
    const fs::path p = File(name);
    ASSERT_EQ(client.Do("lock " + p.string()), "locked") << "held against the process itself all the same";
    EXPECT_EQ(client.Do("state " + p.string()), "kernel-refused");
    EXPECT_FALSE(testsupport::ReadRefused(p));
  }
  EXPECT_EQ(client.Quit(), 0);
  const std::string said = Read(err);
  EXPECT_EQ(Count(said,
                  "velmorix: held files stay readable to other programs (the hold service answers: the "
                  "kernel gives no fanotify group: Operation not permitted"),
            1u)
      << said;
  EXPECT_EQ(Count(said, "velmorix:"), 1u) << "one line, not one per file:\n" << said;
  // The service is still there, and said why once.
  const int probe = testsupport::ConnectHoldd(socket());
  EXPECT_GE(probe, 0);
  if (probe >= 0) ::close(probe);
  EXPECT_EQ(Count(Read(dir_.path() / "holdd.err"), "no fanotify group"), 1u);
  EXPECT_EQ(service_->Stop(SIGTERM), 0) << "ends on SIGTERM, and only then";
}

// A stand-in service on its own thread: it answers each hold by the file's
// name from `answers` on the first connection and grants every hold on
// later ones, and keeps what each connection was asked.
class ScriptedService {
 public:
  ScriptedService(const fs::path& socket, std::map<std::string, int> answers) : answers_(std::move(answers)) {
    listen_ = ListenAt(socket);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedService() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (const int fd : {listen_, stop_[0], stop_[1]}) ::close(fd);
  }
  bool ready() const { return listen_ >= 0; }
  // Ends the connection there is, as a service that went away would.
  void Drop() {
    std::lock_guard lock(mutex_);
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
  }
  // "N hold NAME" for each request, in order.
  std::vector<std::string> Asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void Serve() {
    for (int connection = 1;; ++connection) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents) return;
      const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        std::lock_guard lock(mutex_);
        current_ = c;
      }
      testsupport::ServeRequests(c, stop_[0], [&](const testsupport::StandInRequest& r) {
        const bool hold = r.request.op == holdproto::Op::Hold;
        {
          std::lock_guard lock(mutex_);
          asked_.push_back(std::to_string(connection) + (hold ? " hold " : " release ") + r.name);
        }
        const auto it = answers_.find(r.name);
        const int status = hold && connection == 1 && it != answers_.end() ? it->second : 0;
        holdproto::Answer a{r.request.op, static_cast<holdproto::Status>(status), r.request.seq, "a reason"};
        return testsupport::StandInReply{holdproto::EncodeAnswer(a)};
      });
      {
        std::lock_guard lock(mutex_);
        current_ = -1;
      }
      ::close(c);
    }
  }

  std::map<std::string, int> answers_;
  int listen_ = -1, stop_[2] = {-1, -1}, current_ = -1;
  std::mutex mutex_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

// A connection lost and made again: every file kept is passed again, but
// not one the service refused itself; the kernel's refusal may have passed
// and is tried again; that holds are back is said once.
TEST(HoldsReconnect, ALostConnectionPassesAgainWhatTheServiceDidNotRefuse) {
  testsupport::TempDir dir;
  const fs::path sock = dir.path() / "scripted.sock";
  ScriptedService service(sock, {{"refused.sh", static_cast<int>(holdproto::Status::NotOwner)},
                                 {"kernel.sh", static_cast<int>(holdproto::Status::Failed)}});
  ASSERT_TRUE(service.ready()) << std::strerror(errno);
  const fs::path refused = dir.Write("refused.sh", "x"), held = dir.Write("held.sh", "x"),
                 kernel = dir.Write("kernel.sh", "x");
  const fs::path err = dir.path() / "client.err";
  ClientProcess client(sock, err);
  ASSERT_EQ(client.Do(""), "connected");
  for (const fs::path& p : {refused, held, kernel}) ASSERT_EQ(client.Do("lock " + p.string()), "locked");
  EXPECT_EQ(client.Do("state " + refused.string()), "service-refused");
  EXPECT_EQ(client.Do("state " + held.string()), "held");
  EXPECT_EQ(client.Do("state " + kernel.string()), "kernel-refused");

  service.Drop();
  for (const auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
       client.Do("state " + kernel.string()) != "held" && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(client.Do("state " + kernel.string()), "held") << "not passed again";
  EXPECT_EQ(client.Do("state " + held.string()), "held");
  EXPECT_EQ(client.Do("state " + refused.string()), "service-refused");
  std::vector<std::string> again;
  for (const std::string& a : service.Asked())
    if (a.rfind("2 ", 0) == 0) again.push_back(a);
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (std::vector<std::string>{"2 hold held.sh", "2 hold kernel.sh"}));
  EXPECT_EQ(client.Quit(), 0);

  const std::string said = Read(err);
  EXPECT_EQ(Count(said, "refused.sh stays readable to other programs: a reason"), 1u) << said;
  EXPECT_EQ(
      Count(said,
            "velmorix: held files stay readable to other programs (the hold service answers: a reason)"),
      1u)
      << said;
  EXPECT_EQ(Count(said, "velmorix: holds are back"), 1u) << said;
  EXPECT_EQ(Count(said, "velmorix:"), 3u) << said;
}

// A socket path no socket address holds is said as such, once, and the
// client runs on without a connection.
TEST(HoldsReconnect, ASocketPathTooLongIsSaidOnce) {
  testsupport::TempDir dir;
  const fs::path sock = dir.path() / (std::string(120, 's') + ".sock");
  const fs::path err = dir.path() / "client.err";
  ClientProcess client(sock, err);
  ASSERT_EQ(client.Do(""), "waiting");
  const fs::path p = dir.Write("kept.sh", "x");
  ASSERT_EQ(client.Do("lock " + p.string()), "locked");
  EXPECT_EQ(client.Do("state " + p.string()), "waiting");
  EXPECT_EQ(client.Quit(), 0);
  const std::string said = Read(err);
  EXPECT_EQ(Count(said, "velmorix: held files stay readable to other programs (socket path too long: " +
                            sock.string() + "); start the hold service"),
            1u)
      << said;
  EXPECT_EQ(Count(said, "velmorix:"), 1u) << said;
}

}  // namespace
