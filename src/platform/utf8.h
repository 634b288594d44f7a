#pragma once

// UTF-8 by hand, for the backends' code-page and path conversions.

#include <string>
#include <string_view>

namespace platform::utf8 {

void Append(std::string& out, char32_t c);
// Decodes the sequence at text[i] and moves i past it; anything malformed,
// overlong or a surrogate gives U+FFFD and moves one byte.
char32_t Next(std::string_view text, std::size_t& i);

}  // namespace platform::utf8

namespace platform {

// Decodes every %XX escape once to its byte; malformed escapes stay as
// they are.
std::string PercentDecode(std::string_view text);

}  // namespace platform
