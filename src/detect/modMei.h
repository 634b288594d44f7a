#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/window.h"

namespace modMei {

struct State {
  // The file whose fingerprint is in the slot, as its open found it.
  platform::DetectedFile fingerprinted;
};
State& state();

inline constexpr const char* kSuffix = "79914R102910492019018";
inline constexpr std::int32_t kWindow = 202;

// Computes the file's fingerprint into the slot (Form1's Text1).
void ComputeFingerprint(const std::filesystem::path& path, std::int32_t n);

// The fingerprint itself, for callers that have no window (the tools).
std::string Fingerprint(const std::filesystem::path& path, std::int32_t n);

}  // namespace modMei
