#pragma once

// Kernel holds: while a handle that shares no reading is open, other
// processes are refused reading and starting the file. The refusals come
// from the hold service (velmorix-holdd), which takes the descriptor of each
// held file over its socket. Used by the file layer only; every call is a
// no-op until StartKernelHolds reached the service.

namespace platform::holds {

// `fd` is an open descriptor of the file to hold; the service marks its inode.
void Add(int fd);
// Releases the hold on the file behind `fd` again.
void Remove(int fd);
// True while the service is connected and enforces the holds.
bool Active();

}  // namespace platform::holds
