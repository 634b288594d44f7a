#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/file_identity.h"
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

// Where the hold of one file against other programs stands, for the alert's
// note on files other programs can still read.
enum class KernelHoldState {
  Unknown,         // not a file the client was asked to hold (or holds are not started)
  Held,            // the service refuses it to other programs
  Waiting,         // no service to pass it to yet; passed once one answers
  KernelRefused,   // the service is there but the kernel gave it no hold
  ServiceRefused,  // the service's policy refused it (another user's file, FUSE, limits)
  Asked,           // asked for on the connection; no answer yet
  Unanswered,      // asked for a second ago or more, and the service has not answered
};
KernelHoldState KernelHoldStateOf(const FileIdentity& file);
struct KernelHoldStatus {
  KernelHoldState state = KernelHoldState::Unknown;
  std::string reason;  // the service's or the connection's words; empty when held
  // The type of the file's file system (as the kernel's mount table names
  // it: "fuseblk", "nfs4") where the service refused it for that.
  std::string fileSystem;
};
KernelHoldStatus KernelHoldStatusOf(const FileIdentity& file);
// Called, from any thread and without the hold layer's lock, after a file's
// hold state may have changed. Set it to nullptr before what it calls goes
// away. Windows' holds never change by themselves: it is never called there.
void SetOnKernelHoldChange(std::function<void()> onChange);

}  // namespace platform
