// The hold client's reconnect rule, on a clock of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/posix/backoff.h"

namespace {

using platform::holds::Backoff;
using Clock = Backoff::Clock;
using Ms = std::chrono::milliseconds;

const Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(1);

// A client against a service that always fails: each try, at the earliest
// moment the rule allows, fails at once. `reached`: the socket accepts (and
// systemd starts the service, which dies), else it is not there at all.
std::vector<Clock::time_point> TriesAgainstAFailingService(bool reached, Ms span) {
  Backoff b;
  b.Failed(kStart);  // the connection was just lost
  std::vector<Clock::time_point> tries;
  for (;;) {
    const Clock::time_point t = b.Next();
    if (t - kStart > span) return tries;
    tries.push_back(t);
    b.Tried(t, reached);
    b.Failed(t);
  }
}

TEST(Backoff, WaitsStartAt100MsAndDoubleUpToTheCap) {
  const auto tries = TriesAgainstAFailingService(false, std::chrono::minutes(3));
  const Ms expected[] = {Ms(100),  Ms(200),   Ms(400),   Ms(800),   Ms(1600),  Ms(3200),
                         Ms(6400), Ms(12800), Ms(25600), Ms(30000), Ms(30000), Ms(30000)};
  ASSERT_GE(tries.size(), std::size(expected));
  Clock::time_point last = kStart;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(std::chrono::duration_cast<Ms>(tries[i] - last), expected[i]) << "wait before try " << i + 1;
    last = tries[i];
  }
}

TEST(Backoff, TriesThatReachTheSocketStayWithinSystemdsStartLimit) {
  const auto tries = TriesAgainstAFailingService(true, std::chrono::minutes(3));
  ASSERT_GE(tries.size(), 5u);
  // With the start whose loss began it, at most five starts in any 10 s:
  // what systemd allows a unit (StartLimitBurst=5, StartLimitIntervalSec=10).
  for (std::size_t i = 0; i < tries.size(); ++i) {
    std::size_t inWindow = 0;
    for (std::size_t j = i; j < tries.size() && tries[j] - tries[i] < Backoff::kWindow; ++j) ++inWindow;
    EXPECT_LE(inWindow, Backoff::kReachedPerWindow) << "from try " << i + 1;
  }
  EXPECT_LE(std::count_if(tries.begin(), tries.end(), [](auto t) { return t - kStart < Backoff::kWindow; }),
            4);
  // The first ones still come quickly, and the waits never shrink below the doubling.
  EXPECT_EQ(tries[0] - kStart, Ms(100));
  EXPECT_EQ(tries[1] - tries[0], Ms(200));
  for (std::size_t i = 2; i < tries.size(); ++i)
    EXPECT_GE(tries[i] - tries[i - 1], std::min<Ms>(i < 20 ? Ms(100LL << i) : Backoff::kCap, Backoff::kCap))
        << "try " << i + 1;
}

TEST(Backoff, AConnectionThatProvedToWorkStartsOverAtTheFirstWait) {
  Backoff b;
  EXPECT_LE(b.Next(), kStart) << "the first try is at once";
  Clock::time_point t = kStart;
  for (int i = 0; i < 8; ++i) {
    t = b.Next();
    b.Tried(t, false);
    b.Failed(t);
  }
  EXPECT_EQ(b.Wait(), Ms(12800));
  t = b.Next();
  b.Tried(t, true);
  b.Proved();
  const Clock::time_point lost = t + std::chrono::minutes(5);
  b.Failed(lost);
  EXPECT_EQ(b.Next() - lost, Ms(100));
}

TEST(Backoff, AFileToHoldTriesAtOnceButIsSpreadAllTheSame) {
  Backoff b;
  Clock::time_point t = kStart;
  for (int i = 0; i < 6; ++i) {  // the socket is not there: nothing to spread
    b.Failed(t);
    EXPECT_EQ(b.NextAsked(t), t);
    b.Tried(t, false);
    t += Ms(10);
  }
  for (std::size_t i = 0; i < Backoff::kReachedPerWindow; ++i) {  // the socket accepts, the service dies
    EXPECT_EQ(b.NextAsked(t), t);
    b.Tried(t, true);
    b.Failed(t);
    t += Ms(10);
  }
  const Clock::time_point firstReached = kStart + Ms(60);
  EXPECT_EQ(b.NextAsked(t), firstReached + Backoff::kWindow);
}

}  // namespace
