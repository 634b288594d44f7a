#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "contain/clsFile.h"
#include "platform/file_open.h"

namespace modLock {

inline constexpr int kSlots = 301;

struct State {
  std::array<std::int32_t, kSlots> LockedHandles{};
  std::int32_t LockedCount = 0;
  std::unique_ptr<clsFile> file;  // made by the first lock
};

State& state();
// A fresh module state for tests; closes nothing.
void Reset();

// Holds the file: read access, sharing write and delete but not read. `at`:
// where the file must be found (its listed folder, its identity).
bool LockFile(const std::filesystem::path& path, const platform::FileAt* at = nullptr);
void UnlockFile(std::int32_t handle);
void UnlockAll();

}  // namespace modLock
