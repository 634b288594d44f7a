/*
 * Converts between UTF-8 and UTF-16 text: Widen decodes each code point and splits those above
 * U+FFFF into surrogate pairs; Narrow joins valid pairs back and re-encodes as UTF-8.
 */
#include "platform/win32/native.h"

#include "platform/utf8.h"

namespace platform::win32native {

std::wstring Widen(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = platform::utf8::Next(utf8, i);
    if (c >= 0x10000) {
      // U+1F600 gives 0xF600 past 0x10000, so 0xD83D then 0xDE00.
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const auto u = static_cast<char32_t>(utf16[i]);
    // A high surrogate joins only with a low one right after it.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size()) {
      const auto v = static_cast<char32_t>(utf16[i + 1]);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        platform::utf8::Append(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    // A lone surrogate becomes U+FFFD.
    platform::utf8::Append(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

}  // namespace platform::win32native
