// "file://" locations to folder paths. The path is what follows the scheme,
// with every percent escape decoded once to its byte: file names are bytes
// here and need not be valid UTF-8. A location with a host keeps the host in
// front and so gives a relative path, which names no folder the scanner lists.
#include "platform/location.h"

#include <string_view>

namespace platform {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::string LocationToPath(const std::string& location) {
  constexpr std::string_view kScheme = "file://";
  std::string_view rest(location);
  if (rest.substr(0, kScheme.size()) == kScheme) rest.remove_prefix(kScheme.size());

  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const int high = (rest[i] == '%' && i + 2 < rest.size()) ? HexValue(rest[i + 1]) : -1;
    const int low = high >= 0 ? HexValue(rest[i + 2]) : -1;
    if (low >= 0) {
      path.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      path.push_back(rest[i]);  // malformed escapes stay as they are
    }
  }
  return path;
}

}  // namespace platform
