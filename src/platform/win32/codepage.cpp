#include "platform/codepage.h"

#include "platform/utf8.h"
#include "platform/win32/native.h"

namespace platform {

std::string AnsiToUtf8(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return win32native::Narrow(wide);
}

std::string Utf8ToAnsi(std::string_view text) {
  const std::wstring wide = win32native::Widen(text);
  if (wide.empty()) return {};
  // The system's default character ("?") stands in for what the code page lacks.
  const int n = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// UTF-16 by hand: a lone surrogate, which a name may hold, is shown as its
// escape rather than as U+FFFD, so that two such names read apart.
std::string PathToDisplay(const std::filesystem::path& path) {
  const std::wstring& w = path.native();
  std::string out;
  out.reserve(w.size());
  bool afterBlank = false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    char32_t c = static_cast<char16_t>(w[i]);
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    if (high && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(w[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      utf8::AppendEscape(out, c);
      afterBlank = false;
      continue;
    }
    utf8::AppendShown(out, c, afterBlank);
  }
  return out;
}

}  // namespace platform
