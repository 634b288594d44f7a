#pragma once

#include <string>

#include "platform/win32_file_api.h"

namespace platform {

// Starts the holds against other programs: on Linux by connecting to the
// hold service. Gives false (and the layer holds inside the process only)
// where they are not to be had; `why` then says what is missing.
bool StartKernelHolds(std::string* why);

// Asks that other programs be refused reading and starting the file of an
// open handle that shares no reading, for as long as it is held. Never
// waits: on Linux the hold service answers later, to the hold client's own
// thread; on Windows the handle's share mode is the hold already. A handle
// that shares reading holds nothing.
void RequestKernelHold(win32api::HANDLE handle);
// Gives the hold of the handle back; the file stays held while another
// handle on it holds. Closing a handle gives its hold back too.
void ReleaseKernelHold(win32api::HANDLE handle);

}  // namespace platform
