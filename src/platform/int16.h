#pragma once

#include <cstdint>
#include <limits>

#include "platform/failure.h"

namespace platform {

// A 16-bit signed integer that fails on overflow, as the original's Integer
// did. Counts and loop counters over the list and the table use it.
class Int16 {
 public:
  constexpr Int16() = default;
  constexpr Int16(long long v) : v_(Check(v)) {}  // NOLINT: checked on purpose

  constexpr std::int16_t value() const { return v_; }
  constexpr operator int() const { return v_; }  // NOLINT

  constexpr Int16& operator++() { return *this = Int16(static_cast<long long>(v_) + 1); }
  constexpr Int16& operator--() { return *this = Int16(static_cast<long long>(v_) - 1); }
  constexpr Int16& operator+=(long long d) { return *this = Int16(v_ + d); }
  constexpr Int16& operator-=(long long d) { return *this = Int16(v_ - d); }

  static constexpr std::int16_t Check(long long v) {
    if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max())
      throw Failure("Overflow");
    return static_cast<std::int16_t>(v);
  }

 private:
  std::int16_t v_ = 0;
};

// 32-bit signed arithmetic that fails on overflow (the original's Long).
constexpr std::int32_t CheckedAdd32(std::int32_t a, std::int32_t b) {
  std::int32_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) throw Failure("Overflow");
  return r;
}

}  // namespace platform
