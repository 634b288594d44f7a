#include "platform/codepage.h"

#include "platform/utf8.h"

#include <array>
#include <cstdint>

namespace platform {

namespace {

// Windows-1252 bytes 0x80 to 0x9F; the five the code page leaves undefined
// map to the control character of the same value.
constexpr std::array<char32_t, 32> kHigh = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                            0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t ByteToChar(unsigned char b) {
  if (b >= 0x80 && b <= 0x9F) return kHigh[b - 0x80];
  return b;
}

}  // namespace

std::string AnsiToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80)
      out += ch;
    else
      utf8::Append(out, ByteToChar(b));
  }
  return out;
}

std::string Utf8ToAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = utf8::Next(text, i);
    char byte = '?';
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      byte = static_cast<char>(c);
    } else {
      for (std::size_t k = 0; k < kHigh.size(); ++k)
        if (kHigh[k] == c) byte = static_cast<char>(0x80 + k);
    }
    out += byte;
  }
  return out;
}

std::string PathToDisplay(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  // Runs of printable ASCII but the space, most of any path, go across whole.
  bool afterBlank = false;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) > 0x20 &&
           static_cast<unsigned char>(bytes[run]) < 0x7F && bytes[run] != '\\')
      ++run;
    if (run != i) afterBlank = false;
    out.append(bytes, i, run - i);
    i = run;
    if (i == bytes.size()) break;
    // A name may hold a backslash: doubled, it cannot pass for an escape.
    if (bytes[i] == '\\') {
      out += "\\\\";
      afterBlank = false;
      ++i;
      continue;
    }
    utf8::AppendShown(out, utf8::Next(bytes, i), afterBlank);
  }
  return out;
}

}  // namespace platform
