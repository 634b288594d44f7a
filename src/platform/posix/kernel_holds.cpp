// The holds against other programs on Linux: the hold service's client
// (holds.cpp), asked through the handle table's triggers (hold_triggers.cpp)
// for the handles that refuse readers.
#include "platform/kernel_holds.h"

#include "platform/posix/hold_triggers.h"
#include "platform/posix/holds.h"

namespace platform {

bool StartKernelHolds(std::string* why) { return holds::Start(why); }

void RequestKernelHold(win32api::HANDLE handle) { win32api::AskHold(handle, true); }
void ReleaseKernelHold(win32api::HANDLE handle) { win32api::AskHold(handle, false); }

KernelHoldState KernelHoldStateOf(const FileIdentity& file) {
  if (!file.known) return KernelHoldState::Unknown;
  return holds::StatusOf(file.device, file.inode).state;
}

KernelHoldStatus KernelHoldStatusOf(const FileIdentity& file) {
  if (!file.known) return {};
  return holds::StatusOf(file.device, file.inode);
}

void SetOnKernelHoldChange(std::function<void()> onChange) { holds::SetOnChange(std::move(onChange)); }

}  // namespace platform
