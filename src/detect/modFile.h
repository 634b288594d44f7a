#pragma once

#include <filesystem>
#include <string>

#include "platform/window.h"

namespace modFile {

// The whole file as text, each byte through the ANSI code page (UTF-8 out).
std::string ReadFileText(const std::filesystem::path& path);
// Bytes read elsewhere, as ReadFileText gives them.
std::string FileText(const std::string& bytes);

// Clears the file's attributes and deletes it; reports nothing.
void DeleteVirusFile(const std::filesystem::path& path);
// The same, but only while the path still leads to the detected file; true
// once it is deleted.
bool DeleteVirusFile(const platform::DetectedFile& file);

}  // namespace modFile
