#pragma once

// Bounds of waits that only a hang reaches. They are set far above what the
// work takes on a quiet machine (at least four times, measured on 2 and 8
// cores) and grow with the build's own slowness, so that a loaded CI machine
// or the sanitizers never turn a slow pass into a failure. Speed is measured
// by the benchmarks, never here.

#include <chrono>

#ifndef VELMORIX_TEST_SLOWDOWN
#define VELMORIX_TEST_SLOWDOWN 1
#endif

namespace testsupport {

// How many times slower than the optimised build this build runs at worst.
inline constexpr int kSlowdown = VELMORIX_TEST_SLOWDOWN;

// The wait for something the monitor or a service is doing.
inline constexpr std::chrono::seconds kPatience{120 * kSlowdown};

// A shorter bound of the code's own (a count of polls, say) made as patient.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Patient(std::chrono::duration<Rep, Period> quiet) {
  return quiet * (4 * kSlowdown);
}

}  // namespace testsupport
