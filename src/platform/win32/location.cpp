#include "platform/location.h"

#include "platform/utf8.h"
#include "platform/win32/native.h"

namespace platform {

// "file:///C:/a%20b" gives "C:\a b". Every escape is decoded once, to the
// bytes of UTF-8 text; only the URL's own slashes become backslashes.
std::filesystem::path::string_type LocationToPath(const std::string& location) {
  std::string rest;
  for (std::size_t i = 0; i < location.size();) {
    if (location.compare(i, 8, "file:///") == 0) {
      i += 8;
    } else {
      rest += location[i++];
    }
  }
  for (char& c : rest)
    if (c == '/') c = '\\';
  return win32native::Widen(PercentDecode(rest));
}

}  // namespace platform
