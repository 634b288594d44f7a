#pragma once

// The hold client answers on its own thread: a test that looks at a file
// from outside first waits until every request it made has its answer.

#include <chrono>
#include <thread>

#include "platform/posix/holds.h"
#include "support/patience.h"

namespace testsupport {

// False only at the cap, which a client that never settles reaches.
inline bool SettleHolds(
    std::chrono::milliseconds cap = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)) {
  for (const auto end = std::chrono::steady_clock::now() + cap; !platform::holds::Idle();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A hold state as the tests' tables name it.
inline const char* HoldStateName(platform::holds::HoldState s) {
  using platform::holds::HoldState;
  switch (s) {
    case HoldState::Unknown:
      return "unknown";
    case HoldState::Held:
      return "held";
    case HoldState::Waiting:
      return "waiting";
    case HoldState::KernelRefused:
      return "kernel-refused";
    case HoldState::ServiceRefused:
      return "service-refused";
    case HoldState::Asked:
      return "asked";
    case HoldState::Unanswered:
      return "unanswered";
  }
  return "?";
}

}  // namespace testsupport
