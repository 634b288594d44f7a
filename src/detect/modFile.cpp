// Placeholder until the signature database lands.
#include "detect/modFile.h"

#include "platform/failure.h"

namespace modFile {
std::string ReadFileText(const std::filesystem::path&) { platform::Fail("not built"); }
}  // namespace modFile
