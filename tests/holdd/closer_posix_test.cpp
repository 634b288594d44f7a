// The service's closes of what clients passed, off the socket thread: each
// descriptor closed once, the count of what is owed back at zero, the
// loop woken when a backlog falls, a user's thread gone once idle, and the
// caller closing by itself when no thread is to be had. Each case runs in
// a child process, whose descriptors and threads are its own.
#include "holdd/closer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/as_nobody_posix.h"
#include "support/patience.h"

namespace {

namespace fs = std::filesystem;
using testsupport::kBystander;
using testsupport::kVictim;

std::size_t Threads() {
  std::size_t n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) n += t.is_directory();
  return n;
}

template <class Done>
bool Await(Done done) {
  for (const auto end = std::chrono::steady_clock::now() + testsupport::kPatience; !done();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool Closed(int fd) { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

TEST(HolddCloser, EachDescriptorIsClosedAndTheUsersThreadEndsOnceIdle) {
  const testsupport::ChildRun run = testsupport::RunInChild([] {
    std::string out;
    const std::size_t before = Threads();
    {
      holdd::Closer closer(3);
      std::vector<int> fds;
      for (int i = 0; i < 8; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      // The loop is owed a wake-up only once the backlog reached the bound
      // and fell: seen here at least once, or the closer kept ahead.
      std::size_t most = 0;
      for (const int fd : fds) {
        closer.Close(kVictim.uid, fd);
        most = std::max(most, closer.Pending(kVictim.uid));
      }
      closer.Close(kVictim.uid, -1);  // nothing to close: owes nothing
      if (!Await([&] { return closer.Pending(kVictim.uid) == 0; })) out += "still owed; ";
      for (const int fd : fds)
        if (!Closed(fd)) out += "open: " + std::to_string(fd) + "; ";
      pollfd p{closer.WakeFd(), POLLIN, 0};
      if (most >= 3 && ::poll(&p, 1, 0) != 1) out += "the loop was not woken as the backlog fell; ";
      if (closer.Pending(kBystander.uid) != 0) out += "another user owes; ";
      // Idle for its linger, the user's thread ends.
      if (!Await([&] { return Threads() == before; })) out += "the thread stays; ";
    }
    return out.empty() ? std::string("ok") : out;
  });
  ASSERT_TRUE(run.ran && !run.died && !run.threw) << run.skip << run.output;
  EXPECT_EQ(run.output, "ok");
}

// No thread to be had (the user's processes at their limit): the caller
// closes the descriptor itself, and nothing stays owed.
TEST(HolddCloser, WithoutAThreadToBeHadTheCallerClosesIt) {
  const testsupport::ChildRun run = testsupport::RunAs(kBystander, [] {
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) return std::string("no limit");
    holdd::Closer closer(3);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    closer.Close(kBystander.uid, fd);
    std::string out;
    if (!Closed(fd)) out += "not closed; ";
    if (closer.Pending(kBystander.uid) != 0)
      out += std::to_string(closer.Pending(kBystander.uid)) + " owed; ";
    if (Threads() != 1) out += "a thread was had after all; ";
    return out.empty() ? std::string("ok") : out;
  });
  ASSERT_TRUE(run.ran && !run.died && !run.threw) << run.skip << run.output;
  EXPECT_EQ(run.output, "ok");
}

}  // namespace
