#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/file_open.h"
#include "platform/win32_file_api.h"

// A thin class over the Win32 file functions. It hands out raw handles and
// keeps none; every failure shows only in a result.
class clsFile {
 public:
  clsFile();   // yields once
  ~clsFile();  // yields once
  clsFile(const clsFile&) = delete;
  clsFile& operator=(const clsFile&) = delete;

  // `at`: where an existing file must be found (see platform::FileAt); such
  // an open is not retried by the file's ANSI name, which would drop it.
  std::int32_t VbOpenFile(const std::filesystem::path& szFileName, std::int32_t opCreateOption,
                          std::int32_t opShareAccess, const platform::FileAt* at = nullptr);
  std::int32_t VbFileLen(std::int32_t nFileHandle);
  std::int32_t VbCloseFile(std::int32_t nFileHandle);
  std::int32_t VbReadFileB(std::int32_t nFileHandle, std::int32_t nStartPos, std::int32_t nReadLength,
                           std::vector<std::uint8_t>& OutFileData);
};
