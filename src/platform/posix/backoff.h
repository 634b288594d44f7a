#pragma once

// When the hold client tries the service again. Under systemd every
// connection that reaches the socket while the service is not running starts
// it, and a unit started more than five times in ten seconds takes its
// socket down for everyone: so the waits double, and tries that reached the
// socket are spread out besides. Times come in from the caller, so that the
// rule is checked without a clock.

#include <chrono>
#include <cstddef>

namespace platform::holds {

class Backoff {
 public:
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::milliseconds;
  static constexpr Ms kFirst{100};
  static constexpr Ms kCap{30'000};
  // systemd's default start-limit window, and how many tries that reached the
  // socket one may hold: with the start they follow, five, which is allowed.
  static constexpr Ms kWindow{10'000};
  static constexpr std::size_t kReachedPerWindow = 4;

  // The wait after the last failure: none before the first, then 100 ms,
  // doubled for each failure in a row, at most 30 s.
  Ms Wait() const {
    if (failures_ == 0) return Ms{0};
    Ms w = kFirst;
    for (int i = 1; i < failures_ && w < kCap; ++i) w *= 2;
    return w < kCap ? w : kCap;
  }
  // The earliest moment of the next try by the clock of the waits.
  Clock::time_point Next() const { return Spread(last_ + Wait()); }
  // The earliest moment of a try asked for now (a new file to hold): it does
  // not wait out the doubling, but it is spread out all the same.
  Clock::time_point NextAsked(Clock::time_point now) const { return Spread(now); }

  // A connection was tried at `at`; `reached`: it was accepted, which may
  // have started the service.
  void Tried(Clock::time_point at, bool reached) {
    if (!reached) return;
    reached_[nextReached_] = at;
    nextReached_ = (nextReached_ + 1) % kReachedPerWindow;
    if (countReached_ < kReachedPerWindow) ++countReached_;
  }
  // A try failed, or a connection ended before it had proved to work.
  void Failed(Clock::time_point at) {
    last_ = at;
    if (failures_ < kMaxFailures) ++failures_;
  }
  // The service answered, or the connection lasted a window: the next loss
  // waits only the first wait again.
  void Proved() { failures_ = 0; }

 private:
  static constexpr int kMaxFailures = 64;
  Clock::time_point Spread(Clock::time_point t) const {
    if (countReached_ < kReachedPerWindow) return t;
    const Clock::time_point freed = reached_[nextReached_] + kWindow;  // the oldest of the window
    return t < freed ? freed : t;
  }

  int failures_ = 0;
  Clock::time_point last_{};
  Clock::time_point reached_[kReachedPerWindow]{};
  std::size_t nextReached_ = 0, countReached_ = 0;
};

}  // namespace platform::holds
