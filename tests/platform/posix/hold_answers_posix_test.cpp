// The monitor's client of the hold service against a stand-in service that
// gives each answer of a table: every status, and answers out of turn (a
// wrong sequence number, the other op, a value outside the format), at once
// or late or never. Each case runs in a child process, as the client is one
// per process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "holdproto/socket.h"
#include "platform/codepage.h"
#include "platform/event_log.h"
#include "platform/kernel_holds.h"
#include "platform/posix/holds.h"
#include "platform/runtime.h"
#include "platform/win32_file_api.h"
#include "support/as_nobody_posix.h"
#include "support/hold_client_posix.h"
#include "support/socket_posix.h"
#include "support/tempdir.h"
#include "testkit/standin_holdd_posix.h"

namespace fs = std::filesystem;

namespace {

// Turns the request into the answer the service gives.
using Answerer = std::function<std::string(const holdproto::Request&)>;

// Looks at each descriptor passed, before the service closes it.
using Inspector = std::function<void(int)>;

// Serves one connection on `socket`, then takes no other.
class StandInService {
 public:
  StandInService(const fs::path& socket, Answerer answer, Inspector inspect = {})
      : answer_(std::move(answer)), inspect_(std::move(inspect)) {
    listen_ = testsupport::BindSocketFile(socket, SOCK_SEQPACKET, 1);
    ready_ = listen_ >= 0;
    thread_ = std::thread([this, socket] {
      const holdproto::UniqueFd c(::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC));
      ::close(listen_);
      ::unlink(socket.c_str());
      testsupport::ServeRequests(
          c.get(), -1,
          [this](const testsupport::StandInRequest& r) {
            ++requests;
            ++(r.request.op == holdproto::Op::Hold ? holds : releases);
            testsupport::StandInReply a{answer_(r.request)};
            // A quiet service has read the request and says nothing, maybe forever.
            while (quiet) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            a.thenHangUp = hangUp;
            return a;
          },
          inspect_);
    });
  }
  ~StandInService() {
    if (thread_.joinable()) thread_.detach();  // ends with the child process
  }
  bool ready() const { return ready_; }
  std::atomic<int> requests{0}, holds{0}, releases{0};
  std::atomic<bool> quiet{false};
  std::atomic<bool> hangUp{false};  // ends the connection after its first answer

 private:
  Answerer answer_;
  Inspector inspect_;
  int listen_ = -1;
  bool ready_ = false;
  std::thread thread_;
};

std::string Encode(holdproto::Op op, int status, std::uint32_t seq) {
  std::string a = holdproto::EncodeAnswer({op, holdproto::Status::Ok, seq, "a reason"});
  a[2] = static_cast<char>(status & 0xff);
  a[3] = static_cast<char>(status >> 8);
  return a;
}

struct Outcome {
  bool connected = false;  // the client still counts its connection as up
  int requests = 0;        // the hold, and its release if it was held
  char refusedBy = 'x';    // the record's refused hold: 's'ervice, 'k'ernel, 'a'bsent, or 'n'one
  int kept = 0;            // descriptors of the file the client still has once it let go
};

// The first refused hold the client records.
class RefusalLog final : public platform::EventLog {
 public:
  void Write(const platform::Event& e) override {
    if (e.kind != platform::EventKind::HoldRefused || by.load() != 'n') return;
    for (const auto& f : e.fields)
      if (f.name == "VELMORIX_REFUSED_BY" && !f.value.empty()) by = f.value[0];
  }
  std::atomic<char> by{'n'};
};

// The descriptors of `file` this process has open.
int DescriptorsOf(const fs::path& file) {
  int n = 0;
  std::error_code e;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", e)) {
    std::error_code r;
    n += fs::read_symlink(fd.path(), r) == file;
  }
  return n;
}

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
    char out[4] = {'x', 'x', 'x', 'x'};
    RefusalLog log;
    platform::SetEventLog(&log);
    if (service.ready() && platform::StartKernelHolds(&why)) {
      const int fd = ::open((folder / "held").c_str(), O_RDONLY | O_CLOEXEC);
      platform::holds::Add(fd);
      bool connected = testsupport::SettleHolds() && platform::holds::Active();
      platform::holds::Remove(fd);
      // A refused hold is forgotten: its release asks nothing and breaks nothing.
      connected = connected && testsupport::SettleHolds() && platform::holds::Active();
      out[0] = connected ? '1' : '0';
      out[1] = static_cast<char>('0' + service.requests.load());
      out[2] = log.by.load();
      ::close(fd);
      out[3] = static_cast<char>('0' + DescriptorsOf(folder / "held"));
    }
    (void)!::write(p[1], out, 4);
    ::_exit(0);
  }
  ::close(p[1]);
  char in[4] = {};
  const bool read = ::read(p[0], in, 4) == 4;
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(read && in[0] != 'x') << "the client could not be started";
  return {in[0] == '1', in[1] - '0', in[2], in[3] - '0'};
}

// The kinds the client records for one held file: with no service at all,
// or with one that grants the hold and then goes away.
std::string RecordedThrough(const fs::path& folder, bool service) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ::alarm(30);
    struct Kinds final : platform::EventLog {
      void Write(const platform::Event& e) override {
        const std::lock_guard lock(mutex);
        for (const auto& f : e.fields)
          if (f.name == "VELMORIX_REFUSED_BY") by = f.value;
        kinds.push_back(e.kind);
      }
      std::mutex mutex;
      std::vector<platform::EventKind> kinds;
      std::string by;
    } log;
    platform::SetEventLog(&log);
    const fs::path socket = folder / "holdd.sock";
    StandInService stand(service ? socket : folder / "unused.sock",
                         [](const holdproto::Request& r) { return Encode(r.op, 0, r.seq); });
    stand.hangUp = true;
    ::setenv("VELMORIX_HOLDD_SOCKET", socket.c_str(), 1);
    std::string why;
    (void)platform::StartKernelHolds(&why);
    const int fd = ::open((folder / "held").c_str(), O_RDONLY | O_CLOEXEC);
    platform::holds::Add(fd);
    std::string out = "timeout";
    for (int i = 0; i < 2000; ++i) {
      {
        const std::lock_guard lock(log.mutex);
        if (!log.kinds.empty()) {
          const auto k = log.kinds.front();
          out = k == platform::EventKind::HoldLost      ? "lost"
                : k == platform::EventKind::HoldRefused ? "refused by " + log.by
                                                        : "other";
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    platform::SetEventLog(nullptr);
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return got;
}

TEST(HoldAnswers, TheRecordSaysWhenNoServiceHoldsAndWhenAHoldIsLost) {
  const struct {
    const char* what;
    bool service;
    const char* recorded;
  } cases[] = {
      {"no service to pass it to", false, "refused by absent"},
      {"granted, then the service goes away", true, "lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    dir.Write("held", "x");
    EXPECT_EQ(RecordedThrough(dir.path(), c.service), c.recorded);
  }
}

TEST(HoldAnswers, EveryStatusAndEveryAnswerOutOfTurn) {
  using holdproto::Op;
  using holdproto::Request;
  struct Case {
    const char* what;
    Answerer answer;
    bool connected;
    int requests;
    char refusedBy = '?';  // what the record says; '?': whatever the reconnects make of it
  } cases[] = {
      {"Ok", [](const Request& r) { return Encode(r.op, 0, r.seq); }, true, 2, 'n'},
      {"NotRegular", [](const Request& r) { return Encode(r.op, 1, r.seq); }, true, 1, 's'},
      {"NotReadable", [](const Request& r) { return Encode(r.op, 2, r.seq); }, true, 1, 's'},
      {"NotOwner", [](const Request& r) { return Encode(r.op, 3, r.seq); }, true, 1, 's'},
      {"RemoteFileSystem", [](const Request& r) { return Encode(r.op, 4, r.seq); }, true, 1, 's'},
      {"ClientLimit", [](const Request& r) { return Encode(r.op, 5, r.seq); }, true, 1, 's'},
      {"TotalLimit", [](const Request& r) { return Encode(r.op, 6, r.seq); }, true, 1, 's'},
      {"NotHeld", [](const Request& r) { return Encode(r.op, 7, r.seq); }, true, 1, 's'},
      {"Failed", [](const Request& r) { return Encode(r.op, 8, r.seq); }, true, 1, 'k'},
      {"OutOfTime", [](const Request& r) { return Encode(r.op, 9, r.seq); }, true, 1, 's'},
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
    if (c.refusedBy != '?') {
      EXPECT_EQ(o.refusedBy, c.refusedBy) << "the record's refused hold";
    }
    EXPECT_EQ(o.kept, 0) << "the client kept a descriptor of the file it let go of";
  }
}

// Which handles of the file layer that are asked to hold ask the service
// (those that refuse readers, the first on their inode), and which close
// gives it back (the last of them): counted at a stand-in service that
// accepts all.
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
       {{w32::FILE_READ_DATA, kNoRead}, {kNoData, kAll}},
       "1 after the first; 1 1"},
      {"two handles refusing readers", {{kNoData, kNoRead}, {kNoData, kNoRead}}, "0 after the first; 1 1"},
      {"refusing readers, for writing only", {{w32::FILE_WRITE_DATA, kNoRead}}, "1 1"},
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
          *new StandInService(socket, [](const holdproto::Request& r) { return Encode(r.op, 0, r.seq); });
      ::setenv("VELMORIX_HOLDD_SOCKET", socket.c_str(), 1);
      std::string out = "no client";
      if (service.ready() && platform::StartKernelHolds(nullptr)) {
        std::vector<w32::HANDLE> handles;
        for (const Handle& h : c.handles)
          handles.push_back(w32::CreateFileW((dir.path() / "held").c_str(), h.access, h.share, nullptr,
                                             w32::OPEN_EXISTING, 0, 0));
        for (const w32::HANDLE h : handles) {
          if (h <= 0) out = "an open failed; ";
          platform::RequestKernelHold(h);  // as the lock table asks for every file it holds
        }
        if (out == "no client") out.clear();
        // A hold given back before it went out is never asked for: wait for the answers.
        if (!testsupport::SettleHolds()) out += "not settled; ";
        // After the first close: the hold is given back only once no handle refuses readers.
        for (std::size_t i = 0; i < handles.size(); ++i) {
          w32::CloseHandle(handles[i]);
          if (!testsupport::SettleHolds()) out += "not settled; ";
          if (i == 0 && handles.size() > 1)
            out += std::to_string(service.releases.load()) + " after the first; ";
        }
        out += std::to_string(service.holds.load()) + " " + std::to_string(service.releases.load());
      }
      return out;
    });
    ASSERT_TRUE(run.ran) << run.skip;
    EXPECT_EQ(run.output, c.counts);
  }
}

// A file refused for its file system: the client names that file system's
// type, from its own mount table (a tmpfs of the child's own mounted under
// the test's folder), and names none for a refusal of any other kind.
TEST(HoldAnswers, ARefusalForItsFileSystemNamesTheFileSystem) {
  const struct {
    int status;
    const char* named;
  } cases[] = {
      {4, "service-refused on tmpfs (said, cut)"}, {3, "service-refused on  (said, cut)"}, {0, "held on "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testsupport::TempDir dir;
    const testsupport::ChildRun run = testsupport::RunInChild([&]() -> std::string {
      ::alarm(30);
      const fs::path stick = dir.path() / "stick";
      fs::create_directory(stick);
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("velmorix-test", stick.c_str(), "tmpfs", 0, "size=1m") != 0)
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      const fs::path socket = dir.path() / "holdd.sock";
      const int status = c.status;
      StandInService& service = *new StandInService(
          socket, [status](const holdproto::Request& r) { return Encode(r.op, status, r.seq); });
      ::setenv("VELMORIX_HOLDD_SOCKET", socket.c_str(), 1);
      if (!service.ready() || !platform::StartKernelHolds(nullptr)) return "no client";
      auto* lines = new std::vector<std::string>;  // filled under the warning route's own lock
      platform::SetWarningSink([lines](const std::string& l) { lines->push_back(l); });
      // A name padded out to push its end out of sight: the line cuts it in the middle.
      const std::string name = "invoice.pdf" + std::string(200, ' ') + ".com";
      const int fd = ::open((stick / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) return "cannot make the file";
      platform::holds::Add(fd);
      if (!testsupport::SettleHolds()) return "not settled";
      const auto s = platform::holds::StatusOf(st.st_dev, st.st_ino);
      std::string said;
      for (const std::string& l : *lines)
        if (l.find("stays readable") != std::string::npos)
          said =
              l.find("\xE2\x80\xA6\\u0020") != std::string::npos &&
                      l.find("\\u0020.com stays readable to other programs: a reason") != std::string::npos &&
                      l.size() < 7 * platform::kLinePathUnits
                  ? " (said, cut)"
                  : " (said whole: " + l + ")";
      return std::string(testsupport::HoldStateName(s.state)) + " on " + s.fileSystem + said;
    });
    ASSERT_TRUE(run.ran) << run.skip;
    if (run.output.rfind("cannot mount", 0) == 0) GTEST_SKIP() << run.output;
    EXPECT_EQ(run.output, c.named);
  }
}

// A service that takes no connection (its queue of them full: stopped, or
// stuck) is there and does not answer; one with no socket is not running.
// The red line says which, from the state.
TEST(HoldAnswers, AServiceWhoseQueueIsFullDoesNotAnswer) {
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "no socket");
    testsupport::TempDir dir;
    const testsupport::ChildRun run = testsupport::RunInChild([&]() -> std::string {
      ::alarm(30);
      const fs::path socket = dir.path() / "holdd.sock";
      if (full) {
        if (testsupport::BindSocketFile(socket, SOCK_SEQPACKET, 1) < 0) return "cannot listen";
        int queued = 0;
        for (; queued < 64; ++queued) {
          const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
          if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            const bool eagain = errno == EAGAIN;
            ::close(s);
            if (!eagain) return std::string("connect: ") + std::strerror(errno);
            break;
          }
        }
        if (queued == 64) return "the queue never fills";
      }
      ::setenv("VELMORIX_HOLDD_SOCKET", socket.c_str(), 1);
      platform::StartKernelHolds(nullptr);
      // Six files: past the fourth, new files no longer try at once.
      std::string states;
      for (int i = 0; i < 6; ++i) {
        const fs::path file = dir.Write("held" + std::to_string(i), "x");
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) return "cannot open the file";
        platform::holds::Add(fd);
        if (!testsupport::SettleHolds()) return "not settled";
        states += std::string(states.empty() ? "" : " ") +
                  testsupport::HoldStateName(platform::holds::StatusOf(st.st_dev, st.st_ino).state);
      }
      return states;
    });
    ASSERT_TRUE(run.ran) << run.skip;
    const std::string one = full ? "unanswered" : "waiting";
    EXPECT_EQ(run.output, one + " " + one + " " + one + " " + one + " " + one + " " + one);
  }
}

std::size_t Count(const std::vector<std::string>& lines, const std::string& what) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(what) != std::string::npos;
  return n;
}

// A slow or silent service costs the caller nothing: its calls only queue,
// a file unanswered for a second says so (its state, and one line on
// standard error), the answer settles it when it comes, a file released
// meanwhile is given back once it was granted, and the process ends at once
// with the request still unanswered (through exit(), with the client's
// exit handler).
TEST(HoldAnswers, ASlowOrSilentServiceNeverHoldsUpTheCaller) {
  constexpr int kNever = -1;
  struct Case {
    const char* what;
    int status;                      // the answer once the service speaks
    bool quiet;                      // the service holds its answers back until the file said so
    bool releasedBefore;             // released before the answer comes
    const char* states;              // at once (quiet only), after the first change, at the end
    const char* counts;              // holds and releases the service saw
    std::vector<const char*> lines;  // each on standard error exactly once
    std::size_t allLines;
  } cases[] = {
      {"a service that never answers",
       kNever,
       true,
       false,
       "asked unanswered unanswered",
       "1 0",
       {"held files stay readable to other programs until the hold service answers (the hold service at "},
       1},
      {"a service that answers late",
       0,
       true,
       false,
       "asked unanswered held",
       "1 1",
       {"until the hold service answers", "holds are back"},
       2},
      {"a service that refuses late",
       3,
       true,
       false,
       "asked unanswered service-refused",
       "1 0",
       {"until the hold service answers", "stays readable to other programs: a reason", "holds are back"},
       3},
      {"a late grant of a file released meanwhile",
       0,
       true,
       true,
       "asked unanswered unknown",
       "1 1",
       {"until the hold service answers", "holds are back"},
       2},
      {"a late refusal of a file released meanwhile",
       3,
       true,
       true,
       "asked unanswered unknown",
       "1 0",
       {"until the hold service answers", "holds are back"},
       2},
      {"a service that answers at once", 0, false, false, "- held held", "1 1", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    dir.Write("held", "x");
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      ::alarm(60);  // a caller held up, or an exit that waits, is a failure, not a hang
      const fs::path socket = dir.path() / "holdd.sock";
      StandInService& service = *new StandInService(socket, [&c](const holdproto::Request& r) {
        return Encode(r.op, r.op == holdproto::Op::Hold ? c.status : 0, r.seq);
      });
      service.quiet = c.quiet;
      ::setenv("VELMORIX_HOLDD_SOCKET", socket.c_str(), 1);
      auto* lines = new std::vector<std::string>;  // filled under the warning route's own lock
      platform::SetWarningSink([lines](const std::string& l) { lines->push_back(l); });
      std::string out = "no client";
      if (service.ready() && platform::StartKernelHolds(nullptr)) {
        const int fd = ::open((dir.path() / "held").c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        const auto state = [&] { return platform::holds::StatusOf(st.st_dev, st.st_ino).state; };
        platform::holds::Add(fd);
        out = c.quiet ? testsupport::HoldStateName(state()) : "-";
        // The first change: the second of silence, or the answer.
        for (const auto end =
                 std::chrono::steady_clock::now() + testsupport::Patient(std::chrono::seconds(2));
             state() == platform::holds::HoldState::Asked && std::chrono::steady_clock::now() < end;)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        out += std::string(" ") + testsupport::HoldStateName(state());
        if (c.releasedBefore) platform::holds::Remove(fd);
        if (c.status != kNever) {
          service.quiet = false;
          if (!testsupport::SettleHolds()) out += " (not settled)";
        }
        out += std::string(" ") + testsupport::HoldStateName(state());
        if (!c.releasedBefore) platform::holds::Remove(fd);
        if (c.status != kNever && !testsupport::SettleHolds()) out += " (not settled)";
        ::close(fd);
        out += "|" + std::to_string(service.holds.load()) + " " + std::to_string(service.releases.load());
        platform::SetWarningSink(nullptr);
        for (const auto& l : *lines) out += "|" + l;
      }
      (void)!::write(p[1], out.data(), out.size());
      ::close(p[1]);
      std::exit(0);
    }
    ::close(p[1]);
    std::string got;
    char b[512];
    for (ssize_t n; (n = ::read(p[0], b, sizeof b)) > 0;) got.append(b, static_cast<std::size_t>(n));
    ::close(p[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the client kept its process: " << status;
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
      const std::size_t bar = got.find('|', at);
      parts.push_back(got.substr(at, bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    ASSERT_GE(parts.size(), 2u) << got;
    EXPECT_EQ(parts[0], c.states);
    EXPECT_EQ(parts[1], c.counts) << "a refused hold is not released; a granted one is, once granted";
    const std::vector<std::string> lines(parts.begin() + 2, parts.end());
    EXPECT_EQ(lines.size(), c.allLines) << got;
    for (const char* l : c.lines) EXPECT_EQ(Count(lines, l), 1u) << l << "\n" << got;
  }
}

// The descriptor numbers this process would hand to a program it runs.
std::set<int> Inheritable() {
  std::set<int> fds;
  std::error_code e;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", e)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  return fds;
}

// Runs a program from this process, as the monitor runs a file manager,
// and names each descriptor it has once started that is not among `before`
// (with what it is). The program's loader opens its libraries for a moment:
// only a descriptor still there after a while counts.
std::string InheritedBeyond(const std::set<int>& before) {
  int sync[2];
  if (::pipe2(sync, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sync[0]);
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(sync[1]);
  char byte;
  (void)!::read(sync[0], &byte, 1);  // the end of the pipe: the program runs
  ::close(sync[0]);
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::string extra = "cannot list " + fds.string();
  for (int i = 0; i < 200 && !extra.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code e;
    std::string now;
    for (const auto& entry : fs::directory_iterator(fds, e)) {
      if (before.count(std::atoi(entry.path().filename().c_str()))) continue;
      std::error_code r;
      now += (now.empty() ? "" : ", ") + fs::read_symlink(entry.path(), r).string();
    }
    if (!e) extra = now;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return extra.empty() ? "none" : extra;
}

// What the client passes is the caller's own open of the file (a duplicate,
// with its access and its offset), even once another file stands at its
// path; only a handle open for writing alone is opened again, for reading,
// through itself. The service admits a file the user does not own only open
// for writing, so an open for reading and writing must reach it as that.
// None of the client's descriptors (the copies, the socket, the wake-up)
// reach a program the process runs.
TEST(HoldAnswers, WhatIsPassedIsTheCallersOpenAndNoProgramRunInheritsIt) {
  const struct {
    const char* what;
    int access;
    const char* passed;
  } cases[] = {
      {"open for reading", O_RDONLY, "read-only, the file opened, the same open"},
      {"open for reading and writing", O_RDWR, "read-write, the file opened, the same open"},
      {"open for writing only", O_WRONLY, "read-only, the file opened, another open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    dir.Write("held", "the file opened");
    dir.Write("other", "the file that took its name");
    const testsupport::ChildRun run = testsupport::RunInChild([&]() -> std::string {
      ::alarm(30);
      const std::set<int> before = Inheritable();
      struct Seen {
        std::mutex mutex;
        int access = -1;
        dev_t dev = 0;
        ino_t ino = 0;
      }* seen = new Seen;  // the service's thread may outlive this scope
      const fs::path socket = dir.path() / "holdd.sock";
      StandInService& service = *new StandInService(
          socket, [](const holdproto::Request& r) { return Encode(r.op, 0, r.seq); },
          [seen](int fd) {
            struct stat st {};
            const std::lock_guard lock(seen->mutex);
            if (seen->access >= 0 || ::fstat(fd, &st) != 0) return;
            seen->access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
            seen->dev = st.st_dev;
            seen->ino = st.st_ino;
            ::lseek(fd, 7, SEEK_SET);  // seen through the caller's descriptor if it is the same open
          });
      ::setenv("VELMORIX_HOLDD_SOCKET", socket.c_str(), 1);
      if (!service.ready() || !platform::StartKernelHolds(nullptr)) return "no client";
      const int fd = ::open((dir.path() / "held").c_str(), c.access | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) return "cannot open the file";
      std::error_code e;
      fs::rename(dir.path() / "other", dir.path() / "held", e);
      if (e) return "cannot put another file in its place";
      platform::holds::Add(fd);
      if (!testsupport::SettleHolds()) return "not settled";
      std::string out;
      {
        const std::lock_guard lock(seen->mutex);
        if (seen->access < 0) return "nothing passed";
        out = seen->access == O_RDONLY ? "read-only" : seen->access == O_RDWR ? "read-write" : "write-only";
        out += seen->dev == st.st_dev && seen->ino == st.st_ino ? ", the file opened" : ", another file";
      }
      out += ::lseek(fd, 0, SEEK_CUR) == 7 ? ", the same open" : ", another open";
      out += "; inherited: " + InheritedBeyond(before);
      platform::holds::Remove(fd);
      ::close(fd);
      return out;
    });
    ASSERT_TRUE(run.ran) << run.skip;
    EXPECT_EQ(run.output, std::string(c.passed) + "; inherited: none");
  }
}

// A handle of the file layer may be of a terminal (it opens what it is
// given). Opened again for reading by a process that leads its session and
// has no terminal, it would become that session's controlling terminal: its
// hangup and its keys' signals would then reach the monitor.
TEST(HoldAnswers, ATerminalOpenedAgainForItsHoldIsNeverTheControllingTerminal) {
  testsupport::TempDir dir;
  const testsupport::ChildRun run = testsupport::RunInChild([&]() -> std::string {
    ::alarm(30);
    if (::setsid() < 0) return std::string("setsid: ") + std::strerror(errno);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
      return std::string("no pseudo-terminal here: ") + std::strerror(errno);
    const char* name = ::ptsname(master);
    const int terminal = name ? ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
    if (terminal < 0) return std::string("no pseudo-terminal here: ") + std::strerror(errno);
    const fs::path socket = dir.path() / "holdd.sock";
    StandInService& service =
        *new StandInService(socket, [](const holdproto::Request& r) { return Encode(r.op, 0, r.seq); });
    ::setenv("VELMORIX_HOLDD_SOCKET", socket.c_str(), 1);
    if (!service.ready() || !platform::StartKernelHolds(nullptr)) return "no client";
    platform::holds::Add(terminal);
    if (!testsupport::SettleHolds()) return "not settled";
    if (service.holds.load() != 1) return "the hold was not asked";
    const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) ::close(tty);
    return tty >= 0 ? "the terminal became the controlling terminal" : "no controlling terminal";
  });
  ASSERT_TRUE(run.ran) << run.skip;
  if (run.output.rfind("no pseudo-terminal here", 0) == 0) GTEST_SKIP() << run.output;
  EXPECT_EQ(run.output, "no controlling terminal");
}

}  // namespace
