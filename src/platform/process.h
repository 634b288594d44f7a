#pragma once

#include <cstdint>

namespace platform {

// The process calls the memory module makes, by their Win32 names. On Linux
// the process handle is a stand-in and EmptyWorkingSet returns freed heap to
// the system; SetThreadPriority maps priority 0 to nice value 0.
using ProcessHandle = std::int32_t;

std::uint32_t GetCurrentProcessId();
ProcessHandle OpenProcess(std::uint32_t desiredAccess, bool inheritHandle, std::uint32_t processId);
std::int32_t EmptyWorkingSet(ProcessHandle process);
std::int32_t CloseProcessHandle(ProcessHandle process);
ProcessHandle GetCurrentThread();
std::int32_t SetThreadPriority(ProcessHandle thread, std::int32_t priority);

}  // namespace platform
