#pragma once

// The alert comes up while the user types elsewhere: the next keys were
// meant for another window, and one Space on a focused button would release
// or delete files. For a moment after the window is shown or activated its
// controls take no keys, as browsers' download dialogs do; clicks, which
// cannot be meant for another window, work at once. Plain C++: the Qt and
// the Win32 window both keep one.

#include <chrono>
#include <functional>
#include <set>
#include <utility>

namespace platform {

class KeyGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{1000};

  explicit KeyGuard(std::function<Clock::time_point()> now = &Clock::now) : now_(std::move(now)) {}

  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

  // Shown, shown again or activated: keys are dropped from now on, for kQuiet.
  void Start() {
    until_ = now_() + kQuiet;
    held_.clear();  // a release that went to another window is not waited for
  }

  bool Quiet() const { return now_() < until_; }

  // A key went down (`key` is the backend's own code, `repeat` for the
  // presses of auto-repeat): true when it must be dropped. A key first
  // pressed in the quiet moment stays dropped, with its repeats, until it is
  // released, so that holding it across the end presses nothing either.
  bool DropPress(int key, bool repeat) {
    if (Quiet()) {
      held_.insert(key);
      return true;
    }
    const auto it = held_.find(key);
    if (it == held_.end()) return false;
    if (repeat) return true;
    held_.erase(it);  // its release went elsewhere: a fresh press counts
    return false;
  }

  // A key came up; `repeat` for the releases of auto-repeat. Only a key
  // whose press was dropped: a press the window took before it came up
  // again ends as the user made it.
  bool DropRelease(int key, bool repeat) {
    const auto it = held_.find(key);
    if (it == held_.end()) return false;
    if (!repeat) held_.erase(it);
    return true;
  }

  // A character made from a key (Win32's WM_CHAR): dropped with its key.
  bool DropCharacter() const { return Quiet() || !held_.empty(); }

 private:
  std::function<Clock::time_point()> now_;
  Clock::time_point until_{};
  std::set<int> held_;
};

}  // namespace platform
