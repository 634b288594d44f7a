#pragma once

#include <filesystem>
#include <memory>
#include <span>

#include "platform/filesystem.h"
#include "platform/window.h"

namespace modSearch {

struct State {
  std::unique_ptr<platform::FileSystemObject> FSO;
};

State& state();
void Reset();

void ScanFolder(const std::filesystem::path& path, platform::AlertWindow& form);
void ScanFiles(const std::filesystem::path& path, platform::AlertWindow& form);
void ScanSubFolders(const std::filesystem::path& path, platform::AlertWindow& form);
// ScanSubFolders below a folder already held; gives it back once walked
// (null where the walk lost it).
std::unique_ptr<platform::Folder> ScanSubFoldersOf(std::unique_ptr<platform::Folder> top,
                                                   platform::AlertWindow& form);
// ScanFiles on a folder the walk already holds.
void ScanFilesOf(platform::Folder& folder, platform::AlertWindow& form);

// The folders now on show: the watches of every other go.
void WatchOnly(std::span<const std::filesystem::path::string_type> shown);
// Checks what arrived in the trees of the shown folders since the last call,
// in the order it came, as a scan checks a file.
void CheckArrivals(platform::AlertWindow& form);

}  // namespace modSearch
