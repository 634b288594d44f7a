#pragma once

#include <filesystem>
#include <memory>

#include "platform/filesystem.h"
#include "platform/window.h"

namespace modSearch {

struct State {
  std::unique_ptr<platform::FileSystemObject> FSO;
};

State& state();
void Reset();

void ScanFolder(const std::filesystem::path& path, platform::Label& label);
void ScanFiles(const std::filesystem::path& path, platform::Label& label);
void ScanSubFolders(const std::filesystem::path& path, platform::Label& label);
// ScanFiles on a folder the walk already holds.
void ScanFilesOf(platform::Folder& folder, platform::Label& label);

}  // namespace modSearch
