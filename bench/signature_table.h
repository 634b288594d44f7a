#pragma once

// What the detection benchmarks write: a folder of their own, and a
// signature table of realistic fingerprints.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

// A fresh folder under the temporary folder, removed with everything in it.
struct TempFolder {
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmorix-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::filesystem::path path;
};

inline const std::string kSuffix = "79914R102910492019018";

// A table of `entries` distinct fingerprints of realistic length;
// `generation` makes each one new, so that a table swapped in is changed.
inline std::string SignatureTable(int entries, int generation = 0) {
  std::string text = "signatures\r\n";
  char hex[32];
  for (int i = 1; i <= entries; ++i) {
    std::snprintf(hex, sizeof hex, "%X%X", 0x10000000 + i * 7919, 0x20000000 + i + generation);
    text += hex + kSuffix + ":Malware." + std::to_string(i) + "|remark\r\n";
  }
  return text;
}

}  // namespace bench
