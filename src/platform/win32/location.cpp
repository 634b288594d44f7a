#include "platform/location.h"

namespace platform {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

// "file:///C:/a%20b" gives "C:\a b". Every escape is decoded once, to the
// bytes of UTF-8 text; only the URL's own slashes become backslashes.
std::string LocationToPath(const std::string& location) {
  std::string rest;
  for (std::size_t i = 0; i < location.size();) {
    if (location.compare(i, 8, "file:///") == 0) {
      i += 8;
    } else {
      rest += location[i++];
    }
  }
  std::string out;
  out.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 && HexValue(rest[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2]));
      i += 2;
    } else {
      out += c == '/' ? '\\' : c;
    }
  }
  return out;
}

}  // namespace platform
