// Placeholder until the watcher lands.
#include "platform/location.h"

namespace platform {
std::string LocationToPath(const std::string& location) { return location; }
}  // namespace platform
