#include "platform/process.h"

#include "platform/win32/native.h"

// After native.h, which brings <windows.h> that this header builds on.
#include <psapi.h>

namespace platform {

using win32native::FromNative;
using win32native::ToNative;

std::uint32_t GetCurrentProcessId() { return ::GetCurrentProcessId(); }

ProcessHandle OpenProcess(std::uint32_t desiredAccess, bool inheritHandle, std::uint32_t processId) {
  return FromNative(::OpenProcess(desiredAccess, inheritHandle ? TRUE : FALSE, processId));
}

// psapi.dll's own export (PSAPI_VERSION 1), which older Windows has.
std::int32_t EmptyWorkingSet(ProcessHandle process) { return ::EmptyWorkingSet(ToNative(process)); }

std::int32_t CloseProcessHandle(ProcessHandle process) { return ::CloseHandle(ToNative(process)); }

ProcessHandle GetCurrentThread() { return FromNative(::GetCurrentThread()); }

std::int32_t SetThreadPriority(ProcessHandle thread, std::int32_t priority) {
  return ::SetThreadPriority(ToNative(thread), priority);
}

}  // namespace platform
