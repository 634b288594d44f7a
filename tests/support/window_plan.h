#pragma once

// The fingerprint's two windows as the readers are given them, and the bytes
// a window of a file's contents holds, for the read-ahead tests.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/read_ahead.h"

namespace testsupport {

inline platform::WindowPlan Plan() {
  platform::WindowPlan plan;
  plan.size = 203;
  plan.longFrom = 4520;
  plan.shortA = 0;
  plan.shortB = 400;
  plan.longA = 3910;
  plan.longB = 4310;
  return plan;
}

// The 203 bytes of `bytes` from `at`, 0 past its end.
inline std::vector<unsigned char> Expected(const std::string& bytes, std::int64_t at) {
  std::vector<unsigned char> out(203, 0);
  for (std::size_t i = 0; i < out.size() && static_cast<std::size_t>(at) + i < bytes.size(); ++i)
    out[i] = static_cast<unsigned char>(bytes[static_cast<std::size_t>(at) + i]);
  return out;
}

// Files of every size the plan tells apart, each with bytes of its own.
inline std::vector<std::string> Contents(int copies) {
  const std::size_t sizes[] = {0, 1, 203, 401, 600, 4519, 4520, 5000, 70000};
  std::vector<std::string> contents;
  for (int copy = 0; copy < copies; ++copy) {
    for (const std::size_t size : sizes) {
      std::string bytes(size, '\0');
      for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 7 + contents.size()) % 251);
      contents.push_back(bytes);
    }
  }
  return contents;
}

}  // namespace testsupport
