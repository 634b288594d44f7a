#include "platform/codepage.h"

#include <gtest/gtest.h>

#include "platform/int16.h"
#include "platform/utf8.h"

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

// Display text shows every character that would hide or reorder text as its
// escape, on every platform, and leaves text already shown so as it is.
TEST(DisplayText, EscapesControlBidirectionalAndInvisibleCharacters) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"plain: a-b_c.txt", "plain: a-b_c.txt"},
      {"invoice\xE2\x80\xAE" "fdp.exe", "invoice\\u202Efdp.exe"},
      {"a\nb\rc\x1B[31m", "a\\u000Ab\\u000Dc\\u001B[31m"},
      {"\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0\xEF\xBB\xBF", "\\u200B\\u200C\\u200D\\u2060\\uFEFF"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C",
       "\\u202A\\u202B\\u202C\\u202D\\u200E\\u200F\\u061C"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
      {"soft\xC2\xADhyphen\xE2\x80\xA8line", "soft\\u00ADhyphen\\u2028line"},
      {"\xF3\xA0\x80\x81\xF3\xA0\x84\x80", "\\U000E0001\\U000E0100"},
      // Letters of any script, and the escapes themselves, stay as they are.
      {"caf\xC3\xA9 \xD0\xB0 \xE4\xB8\xAD", "caf\xC3\xA9 \xD0\xB0 \xE4\xB8\xAD"},
      {"\\u202E", "\\u202E"},
      // Blank-looking runs, which push a name's end out of its column: one
      // ordinary space stays, every other blank is escaped.
      {"a b", "a b"},
      {"one two three", "one two three"},
      {"invoice.pdf   .com", "invoice.pdf \\u0020\\u0020.com"},
      {"x\xC2\xA0\xC2\xA0y", "x\\u00A0\\u00A0y"},
      {"x \xE2\xA0\x80\xE3\x80\x80\xE2\x80\x8A y", "x \\u2800\\u3000\\u200A\\u0020y"},
      {"x\xE2\x80\x80 \xE1\x9A\x80\xE2\x80\xAF\xE2\x81\x9F", "x\\u2000\\u0020\\u1680\\u202F\\u205F"},
      {"a \\u0020b", "a \\u0020b"},
      // A run of each blank-looking character by itself.
      {"x\xE2\xA0\x80\xE2\xA0\x80\xE2\xA0\x80y", "x\\u2800\\u2800\\u2800y"},
      {"x\xE3\x80\x80\xE3\x80\x80\xE3\x80\x80y", "x\\u3000\\u3000\\u3000y"},
      {"x\xE2\x80\x8A\xE2\x80\x8A\xE2\x80\x8Ay", "x\\u200A\\u200A\\u200Ay"},
      {"x   y", "x \\u0020\\u0020y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::DisplayText(c.text), c.shown) << c.shown;
    EXPECT_EQ(platform::DisplayText(platform::DisplayText(c.text)), c.shown) << "twice: " << c.shown;
  }
}

// "invoice.pdf", a long run of one blank-looking character, ".com": every
// blank but a first ordinary space shows as its escape, so the name cannot
// pass for "invoice.pdf".
TEST(DisplayText, ALongRunOfBlanksShowsEveryBlank) {
  const struct {
    const char* blank;
    const char* escape;
  } blanks[] = {{" ", "\\u0020"},
                {"\xC2\xA0", "\\u00A0"},
                {"\xE2\xA0\x80", "\\u2800"},
                {"\xE3\x80\x80", "\\u3000"},
                {"\xE2\x80\x8A", "\\u200A"}};
  for (const auto& b : blanks) {
    for (const int n : {60, 137, 200}) {
      SCOPED_TRACE(std::string(b.escape) + " x" + std::to_string(n));
      std::string name = "invoice.pdf", shown = "invoice.pdf";
      for (int i = 0; i < n; ++i) {
        name += b.blank;
        shown += i == 0 && std::string(b.blank) == " " ? std::string(" ") : std::string(b.escape);
      }
      EXPECT_EQ(platform::DisplayText(name + ".com"), shown + ".com");
    }
  }
}

// A shown text beyond its bound keeps a third of it from the start and the
// rest from the end, an escape counting as one character and never cut.
TEST(ElideMiddle, CutsInTheMiddleAndKeepsTheEnd) {
  std::string escapes;
  for (int i = 0; i < 50; ++i) escapes += "\\u0020";
  const struct {
    std::string shown;
    std::size_t units;
    std::string cut;
  } cases[] = {
      {"short.exe", 9, "short.exe"},
      {"short.exe", 20, "short.exe"},
      {"abcdefghij.com", 10, "abc\xE2\x80\xA6" "ij.com"},
      {"abcdefghij.com", 1, "\xE2\x80\xA6"},
      {"a" + escapes + ".com", 10, "a\\u0020\\u0020\xE2\x80\xA6\\u0020\\u0020.com"},
      {"\\\\\\\\\\\\x.exe", 5, "\\\\\xE2\x80\xA6" "exe"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, "\xC3\xA9\xE2\x80\xA6\xC3\xA9\xC3\xA9"},
      {"\\u00", 2, "\xE2\x80\xA6" "0"},  // no escape: four characters
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ElideMiddle(c.shown, c.units), c.cut) << c.shown << " " << c.units;

  // With the characters kept at each end given, as the Windows list fits a cell.
  EXPECT_EQ(platform::ElideMiddle("abcdef", 3, 3), "abcdef");
  EXPECT_EQ(platform::ElideMiddle("abcdef", 4, 4), "abcdef");
  EXPECT_EQ(platform::ElideMiddle("abcdef", 2, 3), "ab\xE2\x80\xA6" "def");
  EXPECT_EQ(platform::ElideMiddle("a" + escapes, 0, 2), "\xE2\x80\xA6\\u0020\\u0020");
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
