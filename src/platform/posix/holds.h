#pragma once

// Kernel holds: while a file is held, other processes are refused reading
// and starting it. The refusals come from the hold service (velmorix-holdd),
// which takes the descriptor of each held file over its socket. Asked by the
// file layer for the lock table, and by the alert window; every call is a
// no-op until StartKernelHolds has run. No call waits on the service: the
// client's own thread sends the requests and takes the answers.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/kernel_holds.h"

namespace platform::holds {

// `fd` is an open descriptor of the file to hold; the service marks its
// inode once the request reaches it.
void Add(int fd);
// Releases the hold on the file behind `fd` again (once granted, if asked).
void Remove(int fd);
// True while the service is connected and enforces the holds.
bool Active();

// Connects to the service (StartKernelHolds).
bool Start(std::string* why);

using HoldState = KernelHoldState;
using HoldStatus = KernelHoldStatus;
HoldStatus StatusOf(std::uint64_t device, std::uint64_t inode);
// True when no request waits to go out or for its answer, and no connection
// is about to be tried for a new file: what the states say is settled.
bool Idle();

// Called, from any thread and without the client's lock, after a file's hold
// state may have changed. Set it to nullptr before what it calls goes away.
void SetOnChange(std::function<void()> onChange);

}  // namespace platform::holds
