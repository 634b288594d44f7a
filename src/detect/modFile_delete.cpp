/*
 * Deletes a detected file, either by its path after clearing its attributes, or through the
 * platform's check that the path still leads to the detected file.
 */
#include "detect/modFile.h"

#include "platform/failure.h"
#include "platform/safe_delete.h"
#include "platform/win32_file_api.h"

namespace modFile {

void DeleteVirusFile(const std::filesystem::path& path) {
  // A zero-terminated call would act on a shorter, different path.
  if (path.native().find(std::filesystem::path::value_type{}) != std::filesystem::path::string_type::npos)
    return;
  platform::Guarded([&] { platform::win32api::SetFileAttributesW(path.c_str(), 0); });
  platform::Guarded([&] { platform::win32api::DeleteFileW(path.c_str()); });
}

bool DeleteVirusFile(const platform::DetectedFile& file) {
  // A file whose identity is not known cannot be matched, so nothing is deleted.
  if (!file.identity.known) return false;
  bool deleted = false;
  platform::Guarded([&] { deleted = platform::DeleteDetectedFile(file); });
  return deleted;
}

}  // namespace modFile
