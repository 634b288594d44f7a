// The monitor's client of the hold service against a stand-in service that
// gives each answer of a table: every status, and answers out of turn (a
// wrong sequence number, the other op, a value outside the format). Each
// case runs in a child process, as the client is one per process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "holdproto/socket.h"
#include "platform/posix/holds.h"
#include "platform/kernel_holds.h"
#include "platform/win32_file_api.h"
#include "support/as_nobody_posix.h"
#include "support/socket_posix.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Turns the request into the answer the service gives.
using Answerer = std::function<std::string(const holdd::Request&)>;

// Serves one connection on `socket`, then takes no other.
class StandInService {
 public:
  StandInService(const fs::path& socket, Answerer answer) : answer_(std::move(answer)) {
    listen_ = testsupport::BindSocketFile(socket, SOCK_SEQPACKET, 1);
    ready_ = listen_ >= 0;
    thread_ = std::thread([this, socket] {
      const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(listen_);
      ::unlink(socket.c_str());
      for (;;) {
        char data[64];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(c, &msg, MSG_CMSG_CLOEXEC);
        if (n <= 0) break;
        bool foreign = false;
        for (const int fd : holdd::CollectDescriptors(msg, &foreign)) ::close(fd);
        const auto r = holdd::ParseRequest(data, static_cast<std::size_t>(n));
        if (!r) break;
        ++requests;
        ++(r->op == holdd::Op::Hold ? holds : releases);
        const std::string a = answer_(*r);
        if (::send(c, a.data(), a.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(c);
    });
  }
  ~StandInService() {
    if (thread_.joinable()) thread_.detach();  // ends with the child process
  }
  bool ready() const { return ready_; }
  std::atomic<int> requests{0}, holds{0}, releases{0};

 private:
  Answerer answer_;
  int listen_ = -1;
  bool ready_ = false;
  std::thread thread_;
};

std::string Encode(holdd::Op op, int status, std::uint32_t seq) {
  std::string a = holdd::EncodeAnswer({op, holdd::Status::Ok, seq, "a reason"});
  a[2] = static_cast<char>(status & 0xff);
  a[3] = static_cast<char>(status >> 8);
  return a;
}

struct Outcome {
  bool connected = false;  // the client still counts its connection as up
  int requests = 0;        // the hold, and its release if it was held
};

Outcome AskThrough(const fs::path& folder, const Answerer& answer) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ::alarm(30);  // a client left waiting is a failure, not a hang
    const fs::path socket = folder / "holdd.sock";
    StandInService service(socket, answer);
    ::setenv("VELMORIX_HOLDD_SOCKET", socket.c_str(), 1);
    std::string why;
    char out[2] = {'x', 'x'};
    if (service.ready() && platform::StartKernelHolds(&why)) {
      const int fd = ::open((folder / "held").c_str(), O_RDONLY | O_CLOEXEC);
      platform::holds::Add(fd);
      bool connected = platform::holds::Active();
      platform::holds::Remove(fd);
      // A refused hold is forgotten: its release asks nothing and breaks nothing.
      connected = connected && platform::holds::Active();
      out[0] = connected ? '1' : '0';
      out[1] = static_cast<char>('0' + service.requests.load());
      ::close(fd);
    }
    (void)!::write(p[1], out, 2);
    ::_exit(0);
  }
  ::close(p[1]);
  char in[2] = {};
  const bool read = ::read(p[0], in, 2) == 2;
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(read && in[0] != 'x') << "the client could not be started";
  return {in[0] == '1', in[1] - '0'};
}

TEST(HoldAnswers, EveryStatusAndEveryAnswerOutOfTurn) {
  using holdd::Op;
  using holdd::Request;
  struct Case {
    const char* what;
    Answerer answer;
    bool connected;
    int requests;
  } cases[] = {
      {"Ok", [](const Request& r) { return Encode(r.op, 0, r.seq); }, true, 2},
      {"NotRegular", [](const Request& r) { return Encode(r.op, 1, r.seq); }, true, 1},
      {"NotReadable", [](const Request& r) { return Encode(r.op, 2, r.seq); }, true, 1},
      {"NotOwner", [](const Request& r) { return Encode(r.op, 3, r.seq); }, true, 1},
      {"RemoteFileSystem", [](const Request& r) { return Encode(r.op, 4, r.seq); }, true, 1},
      {"ClientLimit", [](const Request& r) { return Encode(r.op, 5, r.seq); }, true, 1},
      {"TotalLimit", [](const Request& r) { return Encode(r.op, 6, r.seq); }, true, 1},
      {"NotHeld", [](const Request& r) { return Encode(r.op, 7, r.seq); }, true, 1},
      {"Failed", [](const Request& r) { return Encode(r.op, 8, r.seq); }, true, 1},
      {"OutOfTime", [](const Request& r) { return Encode(r.op, 9, r.seq); }, true, 1},
      {"the next sequence number", [](const Request& r) { return Encode(r.op, 0, r.seq + 1); }, false, 1},
      {"the previous sequence number", [](const Request& r) { return Encode(r.op, 0, r.seq - 1); }, false, 1},
      {"the other op", [](const Request& r) { return Encode(Op::Release, 0, r.seq); }, false, 1},
      {"status 10", [](const Request& r) { return Encode(r.op, 10, r.seq); }, false, 1},
      {"a short answer", [](const Request& r) { return Encode(r.op, 0, r.seq).substr(0, 7); }, false, 1},
      {"version 2",
       [](const Request& r) {
         std::string a = Encode(r.op, 0, r.seq);
         a[0] = 2;
         return a;
       },
       false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    dir.Write("held", "x");
    const Outcome o = AskThrough(dir.path(), c.answer);
    EXPECT_EQ(o.connected, c.connected) << "an answer out of turn ends the connection";
    EXPECT_EQ(o.requests, c.requests) << "a refused hold is not released; an accepted one is";
  }
}

// Which handles of the file layer ask the service for a hold (those that
// refuse readers, the first on their inode), and which close gives it back
// (the last of them): counted at a stand-in service that accepts all.
TEST(HoldAnswers, HandlesThatRefuseReadersHoldUntilTheLastOfThemCloses) {
  namespace w32 = platform::win32api;
  constexpr w32::DWORD kAll = w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE | w32::FILE_SHARE_DELETE;
  constexpr w32::DWORD kNoRead = w32::FILE_SHARE_WRITE | w32::FILE_SHARE_DELETE;
  constexpr w32::DWORD kNoWrite = w32::FILE_SHARE_READ | w32::FILE_SHARE_DELETE;
  constexpr w32::DWORD kNoData = w32::SYNCHRONIZE;  // an open for its attributes only
  struct Handle {
    w32::DWORD access, share;
  };
  struct Case {
    const char* what;
    std::vector<Handle> handles;  // opened in this order, closed in this order
    const char* counts;           // releases after the first close; holds and releases at the end
  } cases[] = {
      {"sharing everything", {{w32::FILE_READ_DATA, kAll}}, "0 0"},
      {"refusing readers", {{w32::FILE_READ_DATA, kNoRead}}, "1 1"},
      {"refusing writers only", {{w32::FILE_READ_DATA, kNoWrite}}, "0 0"},
      {"refusing readers, beside a handle that refuses nothing",
       {{w32::FILE_READ_DATA, kNoRead}, {kNoData, kAll}}, "1 after the first; 1 1"},
      {"two handles refusing readers", {{kNoData, kNoRead}, {kNoData, kNoRead}}, "0 after the first; 1 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    dir.Write("held", "x");
    const testsupport::ChildRun run = testsupport::RunInChild([&] {
      ::alarm(30);
      const fs::path socket = dir.path() / "holdd.sock";
      // Lives until the child ends: its thread may still be serving.
      StandInService& service =
          *new StandInService(socket, [](const holdd::Request& r) { return Encode(r.op, 0, r.seq); });
      ::setenv("VELMORIX_HOLDD_SOCKET", socket.c_str(), 1);
      std::string out = "no client";
      if (service.ready() && platform::StartKernelHolds(nullptr)) {
        std::vector<w32::HANDLE> handles;
        for (const Handle& h : c.handles)
          handles.push_back(w32::CreateFileW((dir.path() / "held").c_str(), h.access, h.share, nullptr,
                                             w32::OPEN_EXISTING, 0, 0));
        for (const w32::HANDLE h : handles)
          if (h <= 0) out = "an open failed; ";
        if (out == "no client") out.clear();
        // After the first close: the hold is given back only once no handle refuses readers.
        for (std::size_t i = 0; i < handles.size(); ++i) {
          w32::CloseHandle(handles[i]);
          if (i == 0 && handles.size() > 1) out += std::to_string(service.releases.load()) + " after the first; ";
        }
        out += std::to_string(service.holds.load()) + " " + std::to_string(service.releases.load());
      }
      return out;
    });
    ASSERT_TRUE(run.ran) << run.skip;
    EXPECT_EQ(run.output, c.counts);
  }
}

}  // namespace
