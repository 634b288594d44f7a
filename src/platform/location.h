#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Turns a file-manager location that begins with "file://" into the folder
// path it names, in the platform's own path characters (bytes on Linux, which
// need not be valid UTF-8; UTF-16 on Windows). Compared exactly, as text.
std::filesystem::path::string_type LocationToPath(const std::string& location);

}  // namespace platform
