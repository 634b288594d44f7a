#include "contain/modLock.h"

#include <string>

#include "platform/event_log.h"
#include "platform/failure.h"
#include "platform/kernel_holds.h"

namespace modLock {

State& state() {
  static State s;
  return s;
}

void Reset() { state() = State{}; }

bool LockFile(const std::filesystem::path& path, const platform::FileAt* at) {
  bool result = false;
  std::string refused = "the monitor cannot open it";
  const platform::FileIdentity identity =
      at != nullptr && at->identity != nullptr ? *at->identity : platform::FileIdentity{};
  platform::Guarded([&] {
    State& s = state();
    if (!s.file) s.file = std::make_unique<clsFile>();
    const std::int32_t handle = s.file->VbOpenFile(path, 1, 2, at);
    if (handle <= 0) return;
    if (s.LockedCount >= kSlots) {
      s.file->VbCloseFile(handle);
      refused = "all " + std::to_string(kSlots) + " holds are taken";
      return;
    }
    s.LockedHandles[static_cast<std::size_t>(s.LockedCount)] = handle;
    ++s.LockedCount;
    result = true;
    // Recorded before the kernel is asked, so that a refusal comes after it.
    platform::Guarded([&] { platform::Record(platform::events::Held(path, identity, s.LockedCount)); });
    // Against the process itself the share mode holds at once; other programs
    // are refused once the hold is granted, which is not waited for.
    platform::RequestKernelHold(handle);
  });
  if (!result)
    platform::Guarded(
        [&] { platform::Record(platform::events::HoldRefused(path, identity, "monitor", refused)); });
  return result;
}

void UnlockFile(std::int32_t handle) {
  State& s = state();
  if (!s.file) s.file = std::make_unique<clsFile>();
  platform::ReleaseKernelHold(handle);
  s.file->VbCloseFile(handle);
}

void UnlockAll() {
  State& s = state();
  std::size_t closed = 0;
  for (std::size_t i = 0; i < s.LockedHandles.size(); ++i) {
    if (s.LockedHandles[i] == 0) break;
    // A handle whose close fails leaves the table all the same.
    platform::Guarded([&] { UnlockFile(s.LockedHandles[i]); });
    closed = i + 1;
  }
  for (std::size_t i = 0; i < closed; ++i) s.LockedHandles[i] = 0;
  s.LockedCount = 0;
}

}  // namespace modLock
