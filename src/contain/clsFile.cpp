// Placeholder until the file access class lands.
#include "contain/clsFile.h"

clsFile::clsFile() = default;
clsFile::~clsFile() = default;
std::int32_t clsFile::VbOpenFile(const std::filesystem::path&, std::int32_t, std::int32_t) { return 0; }
std::int32_t clsFile::VbFileLen(std::int32_t) { return -1; }
std::int32_t clsFile::VbCloseFile(std::int32_t) { return 0; }
std::int32_t clsFile::VbReadFileB(std::int32_t, std::int32_t, std::int32_t, std::vector<std::uint8_t>& out) {
  out.clear();
  return -1;
}
