#include "platform/key_guard.h"

#include <gtest/gtest.h>

namespace {

using platform::KeyGuard;
using std::chrono::milliseconds;

class KeyGuardTest : public ::testing::Test {
 protected:
  KeyGuard::Clock::time_point now = KeyGuard::Clock::now();
  KeyGuard guard{[this] { return now; }};
};

// A key the window took before it came up again is released as it was
// pressed: only the releases of dropped presses are dropped.
TEST_F(KeyGuardTest, OnlyTheReleaseOfADroppedPressIsDropped) {
  EXPECT_FALSE(guard.DropPress(32, false));
  guard.Start();
  EXPECT_FALSE(guard.DropRelease(32, false));
  EXPECT_TRUE(guard.DropPress(13, false));
  EXPECT_TRUE(guard.DropRelease(13, false));
  EXPECT_FALSE(guard.DropRelease(13, false)) << "released twice";
}

TEST_F(KeyGuardTest, KeysPassUntilTheWindowComesUp) {
  EXPECT_FALSE(guard.Quiet());
  EXPECT_FALSE(guard.DropPress(32, false));
  EXPECT_FALSE(guard.DropRelease(32, false));
  EXPECT_FALSE(guard.DropCharacter());
}

// Dropped from the start for the whole moment, to the millisecond; each
// start (shown again, activated) begins a new moment.
TEST_F(KeyGuardTest, KeysAreDroppedForTheMomentAfterEachStart) {
  const struct {
    milliseconds at;
    bool dropped;
  } cases[] = {{milliseconds(0), true},
               {milliseconds(500), true},
               {KeyGuard::kQuiet - milliseconds(1), true},
               {KeyGuard::kQuiet, false},
               {KeyGuard::kQuiet + milliseconds(1), false},
               {milliseconds(5000), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.count());
    const auto start = now;
    guard.Start();
    now = start + c.at;
    EXPECT_EQ(guard.Quiet(), c.dropped);
    EXPECT_EQ(guard.DropPress(32, false), c.dropped);
    EXPECT_EQ(guard.DropCharacter(), c.dropped);
    EXPECT_EQ(guard.DropRelease(32, false), c.dropped);
    now += milliseconds(10000);
  }
  guard.Start();
  now += milliseconds(900);
  guard.Start();
  now += milliseconds(900);
  EXPECT_TRUE(guard.DropPress(13, false)) << "a second start did not begin a new moment";
}

// A key pressed in the moment and held past it: its repeats, the characters
// made meanwhile and its release are dropped; the next press counts.
TEST_F(KeyGuardTest, AKeyHeldAcrossTheEndStaysDroppedUntilReleased) {
  guard.Start();
  EXPECT_TRUE(guard.DropPress(32, false));
  now += 2 * KeyGuard::kQuiet;
  EXPECT_TRUE(guard.DropPress(32, true));
  EXPECT_TRUE(guard.DropCharacter());
  EXPECT_FALSE(guard.DropPress(13, false)) << "another key is not held";
  EXPECT_FALSE(guard.DropRelease(13, false));
  EXPECT_TRUE(guard.DropRelease(32, true)) << "a repeat's release";
  EXPECT_TRUE(guard.DropRelease(32, false));
  EXPECT_FALSE(guard.DropPress(32, false));
  EXPECT_FALSE(guard.DropCharacter());
  EXPECT_FALSE(guard.DropRelease(32, false));
}

// Its release went to another window: a fresh press (not a repeat) of it
// counts, and a new start forgets it.
TEST_F(KeyGuardTest, AKeyWhoseReleaseWentElsewhereIsNotWaitedFor) {
  guard.Start();
  EXPECT_TRUE(guard.DropPress(32, false));
  now += 2 * KeyGuard::kQuiet;
  EXPECT_FALSE(guard.DropPress(32, false));
  EXPECT_FALSE(guard.DropRelease(32, false));

  guard.Start();
  EXPECT_TRUE(guard.DropPress(65, false));
  now += 2 * KeyGuard::kQuiet;
  guard.Start();
  now += 2 * KeyGuard::kQuiet;
  EXPECT_FALSE(guard.DropPress(65, true));
  EXPECT_FALSE(guard.DropCharacter());
}

}  // namespace
