#pragma once

#include <cstdint>
#include <filesystem>

namespace platform {

// Which file a name on disk is; recorded at detection so that a later delete
// can prove the name still leads to the same file. Device and inode on POSIX,
// volume serial and file index on Windows.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool known = false;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What a detection row carries beside its display text: the file's native
// path (any bytes) and its identity as the fingerprint's open found it, with
// the identity of the folder it was opened in and the walk's top folder (the
// user's own choice, whose links the delete follows as the scan did). Folder
// and top are unknown and empty for a file opened by its path alone.
struct DetectedFile {
  std::filesystem::path path;
  FileIdentity identity;
  FileIdentity folder{};
  std::filesystem::path top{};
};

}  // namespace platform
