#include "platform/kernel_holds.h"

namespace platform {

// Windows itself refuses other programs' reads of a file held without read
// sharing.
bool StartKernelHolds(std::string*) { return true; }
void RequestKernelHold(win32api::HANDLE) {}
void ReleaseKernelHold(win32api::HANDLE) {}

}  // namespace platform
