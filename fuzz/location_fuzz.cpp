// File-manager locations: any text converts without a fault, and a location
// made from any bytes the way a file manager escapes them gives those bytes.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/location.h"

namespace {

// Escapes what a URI path may not hold literally, "%" included.
std::string Escape(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                       b == '/' || b == '-' || b == '.' || b == '_' || b == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzzsupport::Bytes(data, size));

  const std::string path = platform::LocationToPath(text);
  const bool scheme = text.compare(0, 7, "file://") == 0;
  // Decoding only ever shortens; the scheme never stays in front.
  if (path.size() > text.size() - (scheme ? 7 : 0))
    fuzzsupport::Broken("the path is longer than its location");

  const std::string bytes = "/" + text;
  if (platform::LocationToPath("file://" + Escape(bytes)) != bytes)
    fuzzsupport::Broken("an escaped path did not decode to its bytes");
  return 0;
}
