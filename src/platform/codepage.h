#pragma once

#include <string>
#include <string_view>

namespace platform {

// The system's ANSI code page. On Linux it is Windows-1252, the code page the
// Windows suite writes its files in: each byte is one character.
std::string AnsiToUtf8(std::string_view bytes);
// Characters the code page lacks become "?", as the Windows conversion does.
std::string Utf8ToAnsi(std::string_view text);

}  // namespace platform

#include <filesystem>

#include "platform/utf8.h"

namespace platform {

// A native path as display text: valid UTF-8, with any byte that is not
// UTF-8 shown as U+FFFD, and every character that DisplayText() escapes
// (control, bidirectional and invisible ones) as its escape; on Linux a
// backslash, which a name may hold, is doubled. The path itself is kept
// beside it where it matters.
std::string PathToDisplay(const std::filesystem::path& path);

// A path as a line of standard error (or the journal) quotes it: its display
// text, cut in the middle beyond kLinePathUnits characters, so that a name
// padded out by blanks still shows where it ends.
inline constexpr std::size_t kLinePathUnits = 160;
inline std::string PathToLine(const std::filesystem::path& path) {
  return ElideMiddle(PathToDisplay(path), kLinePathUnits);
}

}  // namespace platform
