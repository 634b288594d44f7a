#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <type_traits>

#include "platform/int16.h"
#include "platform/utf8.h"

namespace {

TEST(CodePage, BytesBecomeOneCharacterEach) {
  struct Case {
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"abc:XY", "abc:XY"},
      {"\xE9", "\xC3\xA9"},      // e acute
      {"\x80", "\xE2\x82\xAC"},  // euro sign
      {"\x81", "\xC2\x81"},      // undefined: the control character
      {"\x9F", "\xC5\xB8"},      // Y diaeresis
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
      {"invoice\xE2\x80\xAE"
       "fdp.exe",
       "invoice\\u202Efdp.exe"},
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
      {"abcdefghij.com", 10,
       "abc\xE2\x80\xA6"
       "ij.com"},
      {"abcdefghij.com", 1, "\xE2\x80\xA6"},
      {"a" + escapes + ".com", 10, "a\\u0020\\u0020\xE2\x80\xA6\\u0020\\u0020.com"},
      {"\\\\\\\\\\\\x.exe", 5,
       "\\\\\xE2\x80\xA6"
       "exe"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, "\xC3\xA9\xE2\x80\xA6\xC3\xA9\xC3\xA9"},
      {"\\u00", 2,
       "\xE2\x80\xA6"
       "0"},  // no escape: four characters
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::ElideMiddle(c.shown, c.units), c.cut) << c.shown << " " << c.units;

  // With the characters kept at each end given, as the Windows list fits a cell.
  EXPECT_EQ(platform::ElideMiddle("abcdef", 3, 3), "abcdef");
  EXPECT_EQ(platform::ElideMiddle("abcdef", 4, 4), "abcdef");
  EXPECT_EQ(platform::ElideMiddle("abcdef", 2, 3),
            "ab\xE2\x80\xA6"
            "def");
  EXPECT_EQ(platform::ElideMiddle("a" + escapes, 0, 2), "\xE2\x80\xA6\\u0020\\u0020");
}

// What is not UTF-8 shows as U+FFFD, one for each byte it moves past:
// overlong forms, surrogates and code points past U+10FFFF never decode to
// the character they spell, and the smallest and largest valid sequence of
// each length decode to theirs. DEL and the C1 controls are escaped; the
// first character past them is not.
TEST(DisplayText, MalformedSequencesAndTheEdgesOfEachLength) {
  const std::string bad = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"\xC0\xAF", bad + bad},                      // overlong '/'
      {"\xC1\x81", bad + bad},                      // overlong 'A'
      {"\xE0\x80\xAF", bad + bad + bad},            // overlong '/' in three bytes
      {"\xE0\x9F\xBF", bad + bad + bad},            // overlong U+07FF
      {"\xF0\x80\x80\xAF", bad + bad + bad + bad},  // overlong '/' in four bytes
      {"\xF0\x8F\xBF\xBF", bad + bad + bad + bad},  // overlong U+FFFF
      {"\xED\xA0\x80", bad + bad + bad},            // the first surrogate
      {"\xED\xBF\xBF", bad + bad + bad},            // the last surrogate
      {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // U+110000
      {"\xF8\x88\x80\x80\x80", bad + bad + bad + bad + bad},
      {"a\xE2\x80", "a" + bad + bad},  // cut short at the end
      {"\xE2(x", bad + "(x"},          // a lead byte without its continuation
      {"\x80x", bad + "x"},
      {"\xC2\x80", "\\u0080"},                   // the smallest of two bytes
      {"\xDF\xBF", "\xDF\xBF"},                  // the largest of two bytes
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},          // the smallest of three bytes
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // just below the surrogates
      {"\xEE\x80\x80", "\xEE\x80\x80"},          // just above them
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},  // the smallest of four bytes
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a~\x7F"
       "b",
       "a~\\u007Fb"},  // DEL among printable ASCII
      {"\x7F", "\\u007F"},
      {"\x1F", "\\u001F"},
      {"\xC2\x9F\xC2\xA1", "\\u009F\xC2\xA1"},  // the last C1 control, then an inverted '!'
      // The last and first of the blank-looking runs: a space after a
      // zero-width space is escaped, one after a zero-width non-joiner not.
      {"a\xE2\x80\x8B b", "a\\u200B\\u0020b"},
      {"a\xE2\x80\x8C b", "a\\u200C b"},
      {"a\xE2\x80\x80 b", "a\\u2000\\u0020b"},
      {"a\xE1\xBF\xBF b", "a\xE1\xBF\xBF b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::DisplayText(c.text), c.shown) << testing::PrintToString(c.text);
    // A path's bytes are UTF-8 only where paths are narrow; Windows paths
    // are wide, and narrow text there is the code page's.
    if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
      EXPECT_EQ(platform::PathToDisplay(c.text), c.shown) << "as a path: " << testing::PrintToString(c.text);
    }
  }
}

// Converted to the code page, as a name to compare: a malformed sequence
// is a question mark per byte, never the character it would spell.
TEST(CodePage, MalformedUtf8NeverBecomesTheCharacterItSpells) {
  const struct {
    std::string utf8;
    std::string bytes;
  } cases[] = {
      {"\xC0\xAF", "??"},
      {"a\xE0\x80\xAF"
       "b",
       "a???b"},
      {"\xF0\x80\x80\xAF", "????"},
      {"\xED\xA0\x80", "???"},
      {"\xC3", "?"},
      {"\x7F", "\x7F"},
      {"\xC2\xA0\xC3\xBF", "\xA0\xFF"},
      {"\xC2\x9F", "?"},  // no character of the code page: 0x9F is Y diaeresis
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::Utf8ToAnsi(c.utf8), c.bytes) << testing::PrintToString(c.utf8);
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
