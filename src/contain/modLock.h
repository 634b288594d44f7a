#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "contain/clsFile.h"
#include "holdproto/protocol.h"

namespace modLock {

// 301 slots. The hold service grants each client as many holds as this
// table has; the number is written once, with the messages the service
// and the monitor share (the service builds without the core).
inline constexpr int kSlots = static_cast<int>(holdd::kMaxHoldsPerClient);

struct State {
  std::array<std::int32_t, kSlots> LockedHandles{};
  std::int32_t LockedCount = 0;
  std::unique_ptr<clsFile> file;  // made by the first lock
};

State& state();
// A fresh module state for tests; closes nothing.
void Reset();

bool LockFile(const std::filesystem::path& path);
void UnlockFile(std::int32_t handle);
void UnlockAll();

}  // namespace modLock
