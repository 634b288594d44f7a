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

namespace platform {

// A native path as display text: valid UTF-8, with any byte that is not
// UTF-8 shown as U+FFFD, and every character that DisplayText() escapes
// (control, bidirectional and invisible ones) as its escape; on Linux a
// backslash, which a name may hold, is doubled. The path itself is kept
// beside it where it matters.
std::string PathToDisplay(const std::filesystem::path& path);

}  // namespace platform
