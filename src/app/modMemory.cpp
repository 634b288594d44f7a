/*
 * Two process helpers over the platform layer: one opens the current process by its id to empty
 * its working set, and the other sets the calling thread's priority.
 */
#include "app/modMemory.h"

#include "platform/process.h"

namespace modMemory {

namespace {
// STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFF: all access before Vista.
constexpr std::uint32_t kProcessAllAccess = 0x1F0FFF;
}  // namespace

void TrimMemory() {
  const std::uint32_t id = platform::GetCurrentProcessId();
  const platform::ProcessHandle handle = platform::OpenProcess(kProcessAllAccess, false, id);
  platform::EmptyWorkingSet(handle);
  platform::CloseProcessHandle(handle);
}

std::int32_t SetPriority(std::int32_t priority) {
  return platform::SetThreadPriority(platform::GetCurrentThread(), priority);
}

}  // namespace modMemory
