#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/file_identity.h"

namespace platform {

// The runtime's file length by name, in 64 bits, without opening the file.
// Fails when the path names no file.
std::int64_t FileLen(const std::filesystem::path& path);

// The identity of the file the path names, without following a final link.
// An unknown identity where it cannot be had.
FileIdentity IdentifyFile(const std::filesystem::path& path);

// The runtime's binary file: opened for reading its raw bytes, created empty
// when missing and its folder exists. Closed by the destructor on every path.
class BinaryFile {
 public:
  explicit BinaryFile(const std::filesystem::path& path);  // fails when it cannot open
  ~BinaryFile();
  BinaryFile(const BinaryFile&) = delete;
  BinaryFile& operator=(const BinaryFile&) = delete;

  std::int64_t Length() const;
  // Reads `count` bytes from `offset`; fails on a read error or a short read.
  std::string Read(std::int64_t offset, std::int64_t count) const;

 private:
  int fd_ = -1;
};

}  // namespace platform
