#pragma once

// What a folder watch hands out, as text, for the watch tests of every
// backend: "files: a b" (the names its folder lists now), "folder: P" (a
// subfolder to walk), "walk: P" (a shown folder to walk again) and
// "moved: P -> Q" (a rename or move within the watched trees).

#include <filesystem>
#include <string>
#include <vector>

#include "platform/arrivals.h"
#include "platform/filesystem.h"

namespace testsupport {

// P as the whole path, or only its last name (where the system may spell
// the folders above it otherwise than the test does).
enum class ArrivalPaths { kWhole, kName };

inline std::vector<std::string> TakeArrivals(platform::FolderWatch& watch,
                                             ArrivalPaths paths = ArrivalPaths::kWhole) {
  const auto shown = [paths](const std::filesystem::path& p) {
    return paths == ArrivalPaths::kName ? p.filename().string() : p.string();
  };
  std::vector<std::string> out;
  watch.Take();
  for (platform::Arrival a; watch.Next(a);) {
    switch (a.kind) {
      case platform::Arrival::Kind::kFiles: {
        std::string line = "files:";
        const platform::FileList files = a.folder->ListFiles();
        std::filesystem::path file;
        for (auto cursor = files.Walk(); cursor.Next(file);) {
          line.push_back(' ');  // not " " + name: GCC 12 at -O3 warns falsely (-Wrestrict)
          line += file.filename().string();
        }
        out.push_back(line);
        break;
      }
      case platform::Arrival::Kind::kFolder:
        out.push_back("folder: " + shown(a.path));
        break;
      case platform::Arrival::Kind::kWalkAgain:
        out.push_back("walk: " + shown(a.path));
        break;
      case platform::Arrival::Kind::kMoved:
        out.push_back("moved: " + shown(a.path) + " -> " + shown(a.to));
        break;
    }
  }
  return out;
}

}  // namespace testsupport
