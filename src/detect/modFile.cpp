#include "detect/modFile.h"

#include "platform/codepage.h"
#include "platform/fileinfo.h"

namespace modFile {

std::string ReadFileText(const std::filesystem::path& path) {
  // BinaryFile creates a missing file when its folder exists and closes on
  // every path, the failing read included.
  const platform::BinaryFile file(path);
  const std::int64_t length = file.Length();
  return FileText(file.Read(0, length));
}

std::string FileText(const std::string& bytes) { return platform::AnsiToUtf8(bytes); }

}  // namespace modFile
