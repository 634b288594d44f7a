#pragma once

// The names of a table's cases as parameterised tests: "link before the
// fingerprint" becomes LinkBeforeTheFingerprint (gtest takes letters,
// digits and '_' only), so that a failure, a filter and a mutation list
// name the case.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace testsupport {

inline std::string CaseName(std::string_view words) {
  std::string out;
  bool start = true;
  for (const char c : words) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) == 0) {
      start = start || c == ' ' || c == '-' || c == '/';
      continue;
    }
    out += start ? static_cast<char>(std::toupper(u)) : c;
    start = false;
  }
  return out;
}

// For INSTANTIATE_TEST_SUITE_P over a table whose rows name themselves in
// `what`.
struct WhatName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return CaseName(info.param.what);
  }
};

}  // namespace testsupport
