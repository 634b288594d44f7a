#include "platform/codepage.h"

#include <gtest/gtest.h>

#include "platform/int16.h"

namespace {

TEST(CodePage, BytesBecomeOneCharacterEach) {
  struct Case {
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"abc:XY", "abc:XY"},
      {"\xE9", "\xC3\xA9"},              // e acute
      {"\x80", "\xE2\x82\xAC"},          // euro sign
      {"\x81", "\xC2\x81"},              // undefined: the control character
      {"\x9F", "\xC5\xB8"},              // Y diaeresis
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::AnsiToUtf8(c.bytes), c.utf8);
    EXPECT_EQ(platform::Utf8ToAnsi(c.utf8), c.bytes);
  }
}

TEST(CodePage, CharactersOutsideTheCodePageBecomeQuestionMarks) {
  EXPECT_EQ(platform::Utf8ToAnsi("\xD0\x96x"), "?x");  // Cyrillic Zhe
  EXPECT_EQ(platform::Utf8ToAnsi("\xFF"), "?");        // not UTF-8 at all
}

TEST(Int16, FailsOutsideItsRange) {
  platform::Int16 i(32766);
  ++i;
  EXPECT_EQ(i.value(), 32767);
  EXPECT_THROW(++i, platform::Failure);
  EXPECT_THROW(platform::Int16(-32769), platform::Failure);
  EXPECT_EQ(platform::Int16(-32768).value(), -32768);
  EXPECT_THROW(platform::CheckedAdd32(2147483647, 1), platform::Failure);
}

}  // namespace
