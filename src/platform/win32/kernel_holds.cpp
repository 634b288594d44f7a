#include "platform/kernel_holds.h"

namespace platform {

// Windows itself refuses other programs' reads of a file held without read
// sharing.
bool StartKernelHolds(std::string*) { return true; }
void RequestKernelHold(win32api::HANDLE) {}
void ReleaseKernelHold(win32api::HANDLE) {}
// The share mode is the hold: a held handle holds from its open on.
KernelHoldState KernelHoldStateOf(const FileIdentity&) { return KernelHoldState::Unknown; }
void SetOnKernelHoldChange(std::function<void()>) {}

}  // namespace platform
