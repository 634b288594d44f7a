#pragma once

// What the emulated Win32 file layer lends the rest of the Linux backend.

#include <sys/types.h>

#include <mutex>

#include "platform/win32_file_api.h"

namespace platform::win32api {

// The handle table's lock: no open or close of the layer comes between a
// check made under it and the deed that follows.
std::unique_lock<std::mutex> LockHandles();
// Whether the process's own handles let the file go: every one shares
// delete. Under LockHandles().
bool DeleteShared(dev_t dev, ino_t ino);
// Lifts immutable and append-only on an open descriptor of the file.
bool ClearInodeFlags(int fd);
// Asks the hold client for the hold of the handle's file, or gives it back:
// the first handle that refuses reading asks, the last one gives it back.
void AskHold(HANDLE h, bool hold);

}  // namespace platform::win32api
