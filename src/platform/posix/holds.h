#pragma once

// Kernel holds: while a handle that shares no reading is open, other
// processes are refused reading and starting the file. The refusals come
// from the hold service (velmorix-holdd), which takes the descriptor of each
// held file over its socket. Used by the file layer, and asked by the alert
// window; every call is a no-op until StartKernelHolds has run.

#include <cstdint>
#include <functional>
#include <string>

namespace platform::holds {

// `fd` is an open descriptor of the file to hold; the service marks its inode.
void Add(int fd);
// Releases the hold on the file behind `fd` again.
void Remove(int fd);
// True while the service is connected and enforces the holds.
bool Active();

enum class HoldState {
  Unknown,         // not a file the client was asked to hold (or holds are not started)
  Held,            // the service refuses it to other programs
  Waiting,         // no service to pass it to yet; passed once one answers
  KernelRefused,   // the service is there but the kernel gave it no hold
  ServiceRefused,  // the service's policy refused it (another user's file, FUSE, limits)
};
struct HoldStatus {
  HoldState state = HoldState::Unknown;
  std::string reason;  // the service's or the connection's words; empty when held
};
HoldStatus StatusOf(std::uint64_t device, std::uint64_t inode);

// Called, from any thread and without the client's lock, after a file's hold
// state may have changed. Set it to nullptr before what it calls goes away.
void SetOnChange(std::function<void()> onChange);

}  // namespace platform::holds
