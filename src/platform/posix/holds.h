#pragma once

// Kernel holds: while a handle that shares no reading is open, other
// processes are refused reading and starting the file. Used by the file
// layer only; every call is a no-op until StartKernelHolds succeeded.

namespace platform::holds {

// `fd` is an open descriptor of the file to hold; the mark goes on its inode.
void Add(int fd);
// Drops the mark of the inode behind `fd` again.
void Remove(int fd);
bool Active();

}  // namespace platform::holds
