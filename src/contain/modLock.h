#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "contain/clsFile.h"
#include "holdproto/limits.h"
#include "platform/file_open.h"

namespace modLock {

// 301 slots. The hold service grants each client as many holds as this
// table has; the number is written once, with the messages the service
// and the monitor share (the service builds without the core).
inline constexpr int kSlots = static_cast<int>(holdproto::kMaxHoldsPerClient);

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
