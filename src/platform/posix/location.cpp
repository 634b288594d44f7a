// "file://" locations to folder paths. The path is what follows the scheme,
// with every percent escape decoded once to its byte: file names are bytes
// here and need not be valid UTF-8. A location with a host keeps the host in
// front and so gives a relative path, which names no folder the scanner lists.
#include "platform/location.h"

#include <string_view>

#include "platform/utf8.h"

namespace platform {

std::filesystem::path::string_type LocationToPath(const std::string& location) {
  constexpr std::string_view kScheme = "file://";
  std::string_view rest(location);
  if (rest.substr(0, kScheme.size()) == kScheme) rest.remove_prefix(kScheme.size());
  return PercentDecode(rest);
}

}  // namespace platform
