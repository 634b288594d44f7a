#pragma once

#include <string>

namespace platform {

// Turns a file-manager location that begins with "file://" into the folder
// path it names, in the platform's path form (bytes; may be invalid UTF-8).
std::string LocationToPath(const std::string& location);

}  // namespace platform
