#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/int16.h"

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
bool CheckFile(const std::filesystem::path& path);
void AddDetection(const std::string& name, const std::filesystem::path& path, const std::string& status);

}  // namespace modDB
