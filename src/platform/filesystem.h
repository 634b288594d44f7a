#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

// A folder as the scanner lists it. Listings are in the platform's own order;
// a listing that cannot be read fails.
class Folder {
 public:
  virtual ~Folder() = default;
  virtual std::filesystem::path Path() const = 0;
  // Full paths of the files directly in the folder.
  virtual std::vector<std::filesystem::path> Files() = 0;
  // Full paths of the direct subfolders.
  virtual std::vector<std::filesystem::path> SubFolders() = 0;
  // The subfolder `path` (one that SubFolders() gave), opened through this
  // folder itself, never through a link swapped in since. Fails where it
  // cannot be had; nullptr where this listing has no handles of its own and
  // the folder is to be got by its path.
  virtual std::unique_ptr<Folder> SubFolder(const std::filesystem::path& path) {
    static_cast<void>(path);
    return nullptr;
  }
};

class FileSystemObject {
 public:
  virtual ~FileSystemObject() = default;
  // Fails when the path names no folder.
  virtual std::unique_ptr<Folder> GetFolder(const std::filesystem::path& path) = 0;
};

using FileSystemObjectFactory = std::function<std::unique_ptr<FileSystemObject>()>;

// Without an installed factory the backend's own listing is used.
void SetFileSystemObjectFactory(FileSystemObjectFactory factory);
std::unique_ptr<FileSystemObject> CreateFileSystemObject();
// The backend's own listing (POSIX directory functions here).
std::unique_ptr<FileSystemObject> CreateNativeFileSystemObject();

}  // namespace platform
