#include "platform/utf8.h"

#include <vector>

namespace platform::utf8 {

void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t Next(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  const int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 1) {
    ++i;
    return b0;
  }
  if (len == 0 || i + static_cast<std::size_t>(len) > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return c;
}

bool ShownEscaped(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c < 0xA0) return false;
  static constexpr struct {
    char32_t first, last;
  } kRanges[] = {
      {0x00A0, 0x00A0},  // no-break space: looks like a space, is none
      {0x00AD, 0x00AD},  // soft hyphen
      {0x034F, 0x034F},  // combining grapheme joiner
      {0x061C, 0x061C},  // Arabic letter mark
      {0x115F, 0x1160},  // Hangul fillers
      {0x1680, 0x1680},  // Ogham space mark
      {0x17B4, 0x17B5},  // Khmer inherent vowels
      {0x180B, 0x180F},  // Mongolian variation selectors and vowel separator
      {0x2000, 0x200A},  // spaces of other widths
      {0x200B, 0x200F},  // zero-width space, non-joiner, joiner; left-to-right and right-to-left marks
      {0x2028,
       0x202F},  // line and paragraph separators; embeddings, overrides and their end; narrow no-break space
      {0x205F, 0x205F},    // medium mathematical space
      {0x2060, 0x206F},    // word joiner, invisible operators, isolates, deprecated format controls
      {0x2800, 0x2800},    // blank Braille pattern
      {0x3000, 0x3000},    // ideographic space
      {0x3164, 0x3164},    // Hangul filler
      {0xFE00, 0xFE0F},    // variation selectors
      {0xFEFF, 0xFEFF},    // zero-width no-break space
      {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
      {0xFFF9, 0xFFFB},    // interlinear annotation controls
      {0x1BCA0, 0x1BCA3},  // shorthand format controls
      {0x1D173, 0x1D17A},  // musical format controls
      {0xE0000, 0xE007F},  // tags
      {0xE0100, 0xE01EF},  // variation selectors
  };
  for (const auto& r : kRanges)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

bool LooksBlank(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
         c == 0x205F || c == 0x2800 || c == 0x3000 || c == 0x3164 || c == 0xFFA0 || c == 0x115F ||
         c == 0x1160;
}

void AppendShown(std::string& out, char32_t c, bool& afterBlank) {
  const bool blank = LooksBlank(c);
  if (ShownEscaped(c) || (c == 0x20 && afterBlank))
    AppendEscape(out, c);
  else
    Append(out, c);
  afterBlank = blank;
}

void AppendEscape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const int digits = c > 0xFFFF ? 8 : 4;
  out += '\\';
  out += digits == 8 ? 'U' : 'u';
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

}  // namespace platform::utf8

namespace platform {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = (text[i] == '%' && i + 2 < text.size()) ? HexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace {
bool HexDigits(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return false;
  for (std::size_t k = at; k < at + n; ++k)
    if (HexValue(text[k]) < 0) return false;
  return true;
}

// The length in bytes of the shown character at `at`: an escape whole.
std::size_t UnitAt(std::string_view shown, std::size_t at) {
  if (shown[at] == '\\' && at + 1 < shown.size()) {
    if (shown[at + 1] == '\\') return 2;
    if (shown[at + 1] == 'u' && HexDigits(shown, at + 2, 4)) return 6;
    if (shown[at + 1] == 'U' && HexDigits(shown, at + 2, 8)) return 10;
  }
  std::size_t next = at;
  utf8::Next(shown, next);
  return next - at;
}
}  // namespace

std::string ElideMiddle(std::string_view shown, std::size_t head, std::size_t tail) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < shown.size(); i += UnitAt(shown, i)) starts.push_back(i);
  if (head + tail >= starts.size()) return std::string(shown);
  std::string out(shown.substr(0, starts[head]));
  out += "\xE2\x80\xA6";
  if (tail > 0) out += shown.substr(starts[starts.size() - tail]);
  return out;
}

std::string ElideMiddle(std::string_view shown, std::size_t units) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < shown.size() && count <= units; i += UnitAt(shown, i)) ++count;
  if (count <= units) return std::string(shown);
  // The end gets the larger part: it names the file and its type.
  const std::size_t kept = units > 0 ? units - 1 : 0;
  const std::size_t head = kept / 3;
  return ElideMiddle(shown, head, kept - head);
}

std::string DisplayText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool afterBlank = false;
  for (std::size_t i = 0; i < text.size();) {
    // Runs of printable ASCII but the space go across whole.
    std::size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) > 0x20 &&
           static_cast<unsigned char>(text[run]) < 0x7F)
      ++run;
    if (run != i) afterBlank = false;
    out.append(text, i, run - i);
    i = run;
    if (i == text.size()) break;
    utf8::AppendShown(out, utf8::Next(text, i), afterBlank);
  }
  return out;
}

}  // namespace platform
