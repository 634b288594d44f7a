#include "platform/location.h"

#include <gtest/gtest.h>

namespace {

// The expected path is a std::string so that a NUL decoded from %00 stays inside it: the six-byte
// literal keeps "x" after the NUL.
struct Case {
  const char* location;
  std::string path;
};

TEST(LocationToPath, DecodesEveryEscapeOnceToBytes) {
  const Case cases[] = {
      {"file:///", "/"},
      {"file:///tmp/plain", "/tmp/plain"},
      {"file:///home/u/Photos%20%5B2012%5D/Trip", "/home/u/Photos [2012]/Trip"},
      {"file:///a%23b%25c%3Bd%3Fe", "/a#b%c;d?e"},
      {"file:///caf%C3%A9", "/caf\xC3\xA9"},
      {"file:///lower%c3%a9", "/lower\xC3\xA9"},
      {"file:///latin1%E9", "/latin1\xE9"},  // not UTF-8, still one byte
      {"file:///twice%2520", "/twice%20"},   // decoded once only
      {"file:///nul%00x", std::string("/nul\0x", 6)},
      {"file:///back%5Cslash", "/back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::LocationToPath(c.location), c.path) << c.location;
}

// In "%%41" the first % has no two hex digits after it and stays, and then %41 decodes to "A",
// giving "/%A".
TEST(LocationToPath, MalformedEscapesStayAsTheyAre) {
  const Case cases[] = {
      {"file:///end%", "/end%"},     {"file:///end%4", "/end%4"}, {"file:///bad%G1", "/bad%G1"},
      {"file:///bad%1G", "/bad%1G"}, {"file:///%%41", "/%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::LocationToPath(c.location), c.path) << c.location;
}

TEST(LocationToPath, HostOrNothingGivesARelativePath) {
  const Case cases[] = {
      {"file://server/share/dir", "server/share/dir"},
      {"file://localhost/tmp", "localhost/tmp"},
      {"file://", ""},
  };
  for (const auto& c : cases) {
    const std::string path = platform::LocationToPath(c.location);
    EXPECT_EQ(path, c.path) << c.location;
    EXPECT_TRUE(path.empty() || path.front() != '/') << c.location;
  }
}

}  // namespace
