#pragma once

// What the emulated Win32 file layer lends the safe delete: its handle
// table's lock, the share rule for a delete, and the lifting of the inode
// flags that stop one.

#include <sys/types.h>

#include <mutex>

namespace platform::win32api {

// The handle table's lock: no open or close of the layer comes between a
// check made under it and the deed that follows.
std::unique_lock<std::mutex> LockHandles();
// Whether the process's own handles let the file go: every one shares
// delete. Under LockHandles().
bool DeleteShared(dev_t dev, ino_t ino);
// Lifts immutable and append-only on an open descriptor of the file.
bool ClearInodeFlags(int fd);

}  // namespace platform::win32api
