#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "detect/modMei.h"
#include "platform/file_identity.h"
#include "platform/int16.h"
#include "platform/window.h"

namespace modDB {

inline constexpr const char* kStatus = "Virus File";

struct SignatureTable {
  std::vector<std::string> SigHash{std::string()};  // indices 0..SigCount, 0 unused
  std::vector<std::string> SigName{std::string()};
  platform::Int16 SigCount;
  // Fingerprint -> first entry holding it; built at the end of a good load.
  std::unordered_map<std::string, int> index;
};

struct WorkingRecord {
  std::string text;
  std::vector<std::string> lines;
  std::vector<std::string> fields;
  std::string separator;
  platform::Int16 loadIndex;
  platform::Int16 entryCount;
  platform::Int16 matchIndex;
  std::string fingerprint;
};

struct State {
  SignatureTable table;
  WorkingRecord work;
};

State& state();
void Reset();

void LoadSignatures(const std::filesystem::path& path);
// Looks the fingerprint in the window's `Text1` up; on a hit lists the file
// in `form`, shows it and holds the file. `of`: what the fingerprint of
// `path` read, so that only that very file is listed and held; without it
// (or for another path) the file is known by its name alone.
bool CheckFile(platform::AlertWindow& form, const std::filesystem::path& path,
               const modMei::Fingerprinted* of = nullptr);
// A row of `form` for the file: `file` is what the row carries (the file as
// its fingerprint found it); without it the file is identified by its name.
void AddDetection(platform::AlertWindow& form, const std::string& name, const std::filesystem::path& path,
                  const std::string& status, const platform::DetectedFile* file = nullptr);

// The file or folder `from` was renamed or moved to `to`, which lies in the
// folder `folder`: the rows of the files at or below it show where they are now.
void FollowMove(platform::AlertWindow& form, const std::filesystem::path& from, const std::filesystem::path& to,
                const platform::FileIdentity& folder);

}  // namespace modDB
