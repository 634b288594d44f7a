// Paths are bytes here; their display text must still be valid UTF-8, and
// show what the name holds.
#include <gtest/gtest.h>

#include "platform/codepage.h"

namespace {

TEST(CodePage, DisplayPathReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(platform::PathToDisplay("/tmp/\xC3\xA9t\xE9"), "/tmp/\xC3\xA9t\xEF\xBF\xBD");
}

TEST(CodePage, DisplayPathEscapesWhatWouldHideOrReorderTheName) {
  const struct {
    const char* path;
    const char* shown;
  } cases[] = {
      {"/d/invoice\xE2\x80\xAE"
       "fdp.exe",
       "/d/invoice\\u202Efdp.exe"},  // right-to-left override
      {"/d/two\nlines", "/d/two\\u000Alines"},
      {"/d/tab\there\x7F", "/d/tab\\u0009here\\u007F"},
      {"/d/zero\xE2\x80\x8Bwidth", "/d/zero\\u200Bwidth"},
      {"/d/c1\xC2\x85", "/d/c1\\u0085"},  // next line
      {"/d/isolate\xE2\x81\xA6x\xE2\x81\xA9", "/d/isolate\\u2066x\\u2069"},
      {"/d/tag\xF3\xA0\x80\x81", "/d/tag\\U000E0001"},
      // A backslash in a name is doubled, so that no name passes for an escape.
      {"/d/not\\u202Ereally", "/d/not\\\\u202Ereally"},
      {"/d/caf\xC3\xA9 \xE4\xB8\xAD", "/d/caf\xC3\xA9 \xE4\xB8\xAD"},
      // Blank runs that would push the extension out of sight, on standard
      // error as in the list.
      {"/d/one two three", "/d/one two three"},
      {"/d/invoice.pdf    .com", "/d/invoice.pdf \\u0020\\u0020\\u0020.com"},
      {"/d/invoice.pdf\xC2\xA0\xE2\xA0\x80\xE3\x80\x80.com", "/d/invoice.pdf\\u00A0\\u2800\\u3000.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::PathToDisplay(c.path), c.shown) << c.shown;
}

// A line of standard error quotes a long path cut in the middle, so that
// the end of a name padded out by blanks still shows; a short one whole.
TEST(CodePage, LinesQuoteALongPathCutInTheMiddle) {
  EXPECT_EQ(platform::PathToLine("/home/u/Downloads/a.exe"), "/home/u/Downloads/a.exe");
  const std::string padded = "/home/u/Downloads/invoice.pdf" + std::string(200, ' ') + ".com";
  const std::string line = platform::PathToLine(padded);
  SCOPED_TRACE(line);
  EXPECT_EQ(line.rfind("/home/u/Downloads/invoice.pdf \\u0020", 0), 0u);
  EXPECT_NE(line.find("\xE2\x80\xA6"), std::string::npos);
  EXPECT_EQ(line.substr(line.size() - 10), "\\u0020.com");
  EXPECT_EQ(line, platform::ElideMiddle(platform::PathToDisplay(padded), platform::kLinePathUnits));
  EXPECT_LT(line.size(), 7 * platform::kLinePathUnits);
}

}  // namespace
