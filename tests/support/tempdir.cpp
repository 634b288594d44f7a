/*
 * Writes a test file, making its parent folders first.
 */
#include "support/tempdir.h"

#include <fstream>
#include <stdexcept>

namespace testsupport {

std::filesystem::path TempDir::Write(const std::filesystem::path& name, const std::string& bytes) const {
  const auto full = path_ / name;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open or write leaves the stream failed and is thrown, so a test never goes on with a
  // partial file.
  if (!out) throw std::runtime_error("cannot write " + full.string());
  return full;
}

}  // namespace testsupport
