// Where a window's sum passes 2147483647: the element number in window B's
// failure text, and the sums that reach the bound exactly without passing it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "detect/modMei.h"
#include "platform/failure.h"
#include "platform/memory_window.h"
#include "support/modules.h"
#include "support/tempdir.h"

namespace {

// Every fingerprint ends with this fixed tail, after the hex sums of window A and window B.
const std::string kSuffix = "79914R102910492019018";

// 129 cubes of 255 and ten more: exactly 2147483647.
const std::vector<unsigned char> kExactlyMax = [] {
  // 255 cubed is 16581375, and 129 of them make 2138997375; 203, 49, 14, 7, 4, 3, 2, 2, 1 and 1
  // cubed add the remaining 8486272.
  std::vector<unsigned char> v(129, 255);
  for (const int x : {203, 49, 14, 7, 4, 3, 2, 2, 1, 1}) v.push_back(static_cast<unsigned char>(x));
  return v;
}();

// A file of `length` zero bytes with `elements` written into a window from
// its element 1 on (element 0 is the byte before, never summed).
std::string File(std::size_t length, std::size_t window, std::size_t first,
                 const std::vector<unsigned char>& elements) {
  std::string s(length, '\0');
  for (std::size_t k = 0; k < elements.size(); ++k) s[window + first + k] = static_cast<char>(elements[k]);
  return s;
}

// In a 603-byte file, window B's element 202 is the last byte, offset 602. A 4600-byte file is
// long enough for the windows to start at 3910 and 4310.
constexpr std::size_t kShort = 603, kLong = 4600;
constexpr std::size_t kShortA = 0, kShortB = 400, kLongA = 3910, kLongB = 4310;

std::vector<unsigned char> Ones(std::size_t n, unsigned char v) { return std::vector<unsigned char>(n, v); }
std::vector<unsigned char> Then(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class FingerprintBounds : public testsupport::ModulesTest {
 protected:
  void SetUp() override { ModulesTest::SetUp(); }
  // Fingerprints with a window length of 202, that is elements 1 through 202 after each window's
  // start, each time in a new file.
  std::string Of(const std::string& bytes) {
    return modMei::Fingerprint(dir.Write("f" + std::to_string(++files), bytes), 202);
  }
  testsupport::TempDir dir;
  platform::MemoryWindow window;
  int files = 0;
};

// A sum of exactly 2147483647 is written as 7FFFFFFF and an empty window as 0, so with only window
// B filled the short file reads 0 then 7FFFFFFF.
TEST_F(FingerprintBounds, TheExactBoundIsNoOverflow) {
  std::int64_t sum = 0;
  for (const unsigned char x : kExactlyMax) sum += std::int64_t{x} * x * x;
  ASSERT_EQ(sum, std::numeric_limits<std::int32_t>::max());
  struct Case {
    const char* what;
    std::string bytes;
    std::string fingerprint;
  } cases[] = {
      {"short file, window B", File(kShort, kShortB, 1, kExactlyMax), "07FFFFFFF" + kSuffix},
      {"short file, window A", File(kShort, kShortA, 1, kExactlyMax), "7FFFFFFF0" + kSuffix},
      {"long file, both windows",
       File(kLong, kLongA, 1, kExactlyMax).substr(0, kLongB) +
           File(kLong, kLongB, 1, kExactlyMax).substr(kLongB),
       "7FFFFFFF7FFFFFFF" + kSuffix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Of(c.bytes), c.fingerprint);
  }
}

// After 129 elements of 255, window B holds 2138997375, and one more 255 passes the bound, so the
// failure names element 130. Each leading zero element moves that number up by one. Reaching the
// bound exactly and adding 1 afterwards names element 140, or 202 after 62 more zeros.
TEST_F(FingerprintBounds, WindowBsFailureNamesTheElementThatPassesTheBound) {
  struct Case {
    const char* what;
    std::string bytes;
    int element;
  } cases[] = {
      {"202 of FF", File(kShort, kShortB, 1, Ones(202, 255)), 130},
      {"element 0 set too, never summed", File(kShort, kShortB, 0, Ones(203, 255)), 130},
      {"ten zeros first", File(kShort, kShortB, 11, Ones(192, 255)), 140},
      {"the exact bound, then a 1", File(kShort, kShortB, 1, Then(kExactlyMax, {1})), 140},
      {"the exact bound, zeros, then a 1 as the last element",
       File(kShort, kShortB, 1, Then(Then(kExactlyMax, Ones(62, 0)), {1})), 202},
      {"long file, five zeros first", File(kLong, kLongB, 6, Ones(197, 255)), 135},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Of(c.bytes);
      ADD_FAILURE() << "no failure";
    } catch (const platform::Failure& f) {
      EXPECT_EQ(std::string(f.what()),
                "Overflow: window B's sum passes 2147483647 at element " + std::to_string(c.element));
    }
  }
}

}  // namespace
