// Paths are bytes here; their display text must still be valid UTF-8.
#include <gtest/gtest.h>

#include "platform/codepage.h"

namespace {

TEST(CodePage, DisplayPathReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(platform::PathToDisplay("/tmp/\xC3\xA9t\xE9"), "/tmp/\xC3\xA9t\xEF\xBF\xBD");
}

}  // namespace
