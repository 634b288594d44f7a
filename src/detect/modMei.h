#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/filesystem.h"
#include "platform/read_ahead.h"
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

// The same from what the readers took of the file ahead of its turn
// (platform::ReadAhead, with Plan(n)): identity, length and both windows
// from their one open of it in `in`. The sharing rule is checked now, so a
// file this process holds fails as its open would.
void ComputeFingerprint(const std::filesystem::path& path, std::int32_t n, platform::FileRead& read,
                        const platform::Folder& in);

// Which bytes a fingerprint of window length n reads.
platform::WindowPlan Plan(std::int32_t n);

// The fingerprint itself, for callers that have no window (the tools).
std::string Fingerprint(const std::filesystem::path& path, std::int32_t n);

}  // namespace modMei
