// Placeholder until removal lands.
#include "detect/modFile.h"

namespace modFile {
void DeleteVirusFile(const std::filesystem::path&) {}
void DeleteVirusFile(const platform::DetectedFile&) {}
}  // namespace modFile
