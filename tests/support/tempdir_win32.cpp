#include "support/tempdir.h"

#include <windows.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

TempDir::TempDir() {
  const auto base = std::filesystem::temp_directory_path();
  // A name from the process id and a counter; CreateDirectoryW refuses one
  // that exists, so the folder is ours alone.
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto candidate = base / (L"velmorix-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(++counter) + L"-" + std::to_wstring(::GetTickCount()));
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests leave read-only files behind; clear them so the tree can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
