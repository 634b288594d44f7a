#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_identity.h"

namespace platform {

// The files directly in a folder, in listing order, kept compactly for
// folders of a million files: one block of names (each followed by a NUL,
// which no file name holds) after one shared prefix, about the names' own
// bytes per entry. Each full path is built when its turn comes.
class FileList {
 public:
  using string_type = std::filesystem::path::string_type;
  using value_type = std::filesystem::path::value_type;

  FileList() = default;
  // Every entry's full path is the prefix followed by its name.
  explicit FileList(string_type prefix) : prefix_(std::move(prefix)) {}

  void Add(const value_type* name, std::size_t length) {
    names_.append(name, length);
    names_.push_back(value_type{});
    ++count_;
  }
  void Add(const string_type& name) { Add(name.data(), name.size()); }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The names in order, each followed by a NUL.
  const string_type& Names() const { return names_; }

  // Walks the entries in order.
  class Cursor {
   public:
    explicit Cursor(const FileList& list) : list_(list) {}
    // The next entry's full path into `path`; false after the last.
    bool Next(std::filesystem::path& path) {
      const string_type& names = list_.names_;
      if (at_ >= names.size()) return false;
      const std::size_t end = names.find(value_type{}, at_);
      buffer_.assign(list_.prefix_);
      buffer_.append(names, at_, end - at_);
      at_ = end + 1;
      path = buffer_;
      return true;
    }

   private:
    const FileList& list_;
    std::size_t at_ = 0;
    string_type buffer_;
  };
  Cursor Walk() const { return Cursor(*this); }

 private:
  string_type prefix_;
  string_type names_;
  std::size_t count_ = 0;
};

// The backend's own hold on an open folder (its descriptor or handle, its
// identity, the walk's top folder), through which the file layer opens the
// folder's files without looking a name up again.
struct FolderHandle;

// A folder as the scanner lists it. Listings are in the platform's own order;
// a listing that cannot be read fails.
class Folder {
 public:
  virtual ~Folder() = default;
  virtual std::filesystem::path Path() const = 0;
  // Full paths of the files directly in the folder.
  virtual std::vector<std::filesystem::path> Files() = 0;
  // The same files as Files(), kept compactly; listings of their own give
  // them without a path object per file.
  virtual FileList ListFiles() {
    FileList out;
    for (const std::filesystem::path& file : Files()) out.Add(file.native());
    return out;
  }
  // Full paths of the direct subfolders.
  virtual std::vector<std::filesystem::path> SubFolders() = 0;
  // The direct subfolders as entries for SubFolder(), kept compactly: their
  // names where this listing opens subfolders through itself, so that a walk
  // keeps one name per level, otherwise their full paths.
  virtual FileList SubFolderList() {
    FileList out;
    for (const std::filesystem::path& sub : SubFolders()) out.Add(sub.native());
    return out;
  }
  // The subfolder `entry` (a name or path that SubFolderList() or
  // SubFolders() gave), opened through this folder itself, never through a
  // link swapped in since. Fails where it cannot be had; nullptr where this
  // listing has no handles of its own and the folder is to be got by its path.
  virtual std::unique_ptr<Folder> SubFolder(const std::filesystem::path& entry) {
    static_cast<void>(entry);
    return nullptr;
  }
  // The folder's device and inode; unknown where the listing has no handles.
  virtual FileIdentity Identity() const { return {}; }
  // The folder this one lies in, opened through this one's own handle, so that
  // a walk may let go of an ancestor's handle and have it again. It is
  // whatever folder holds this one by now: the caller compares Identity().
  // Fails where it cannot be had; nullptr where the listing cannot.
  virtual std::unique_ptr<Folder> Parent() { return nullptr; }
  // The backend's handle on this folder, alive as long as the folder;
  // nullptr where the listing has no handles of its own.
  virtual const FolderHandle* Handle() const { return nullptr; }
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
