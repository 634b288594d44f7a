#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/file_identity.h"
#include "platform/filesystem.h"
#include "platform/read_ahead.h"
#include "platform/window.h"

namespace modMei {

inline constexpr const char* kSuffix = "79914R102910492019018";
inline constexpr std::int32_t kWindow = 202;

// What one fingerprint read: its text, and the file as its open found it
// (path, identity, the folder it was opened in and the walk's top), so that
// the check holds and lists only that file.
struct Fingerprinted {
  std::string text;
  platform::DetectedFile file;
  // The listed folder it was opened in, while the walk holds it; null for a
  // file opened by its path.
  const platform::Folder* folder = nullptr;
};

// Computes the file's fingerprint into the slot `Text1` and gives what it
// read. `in` is the listed folder the file lies directly in, through whose
// handle it is opened; null opens it by its path.
Fingerprinted ComputeFingerprint(const std::filesystem::path& path, std::int32_t n, platform::TextBox& Text1,
                                 const platform::Folder* in = nullptr);

// The same from what the readers took of the file ahead of its turn
// (platform::ReadAhead, with Plan(n)): identity, length and both windows
// from their one open of it in `in`. The sharing rule is checked now, so a
// file this process holds fails as its open would.
Fingerprinted ComputeFingerprint(const std::filesystem::path& path, std::int32_t n, platform::TextBox& Text1,
                                 const platform::FileRead& read, const platform::Folder& in);

// Which bytes a fingerprint of window length n reads.
platform::WindowPlan Plan(std::int32_t n);

// The fingerprint itself, for callers that have no window (the tools).
std::string Fingerprint(const std::filesystem::path& path, std::int32_t n);

}  // namespace modMei
