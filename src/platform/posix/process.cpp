#include "platform/process.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {
// Stand-in handle values: the process and the calling thread, as on Windows
// where both come from the system and are only passed back to it.
constexpr ProcessHandle kProcess = 1;
constexpr ProcessHandle kThread = -2;
}  // namespace

std::uint32_t GetCurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

ProcessHandle OpenProcess(std::uint32_t, bool, std::uint32_t processId) {
  return processId == GetCurrentProcessId() ? kProcess : 0;
}

std::int32_t EmptyWorkingSet(ProcessHandle process) {
  if (process != kProcess) return 0;
  ::malloc_trim(0);
  return 1;
}

std::int32_t CloseProcessHandle(ProcessHandle process) { return process == kProcess ? 1 : 0; }

ProcessHandle GetCurrentThread() { return kThread; }

std::int32_t SetThreadPriority(ProcessHandle thread, std::int32_t priority) {
  if (thread != kThread) return 0;
  // Win32 priorities run from -15 (idle) to 15 (time critical), normal 0;
  // nice values the other way round.
  const int nice = priority <= -15 ? 19 : priority >= 15 ? -20 : -priority * 2;
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, tid, nice) == 0 ? 1 : 0;
}

}  // namespace platform
