// The process calls of the memory module: the stand-in handles answer only
// for this process and its calling thread, and a Win32 priority becomes the
// thread's nice value.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

TEST(ProcessCalls, HandlesAnswerOnlyForThisProcessAndThread) {
  const std::uint32_t self = platform::GetCurrentProcessId();
  EXPECT_EQ(self, static_cast<std::uint32_t>(::getpid()));
  const platform::ProcessHandle process = platform::OpenProcess(0x1F0FFF, false, self);
  EXPECT_NE(process, 0);
  EXPECT_EQ(platform::EmptyWorkingSet(process), 1);
  EXPECT_EQ(platform::CloseProcessHandle(process), 1);
  const platform::ProcessHandle other = platform::OpenProcess(0x1F0FFF, false, self + 1);
  EXPECT_EQ(other, 0) << "another process";
  const platform::ProcessHandle thread = platform::GetCurrentThread();
  for (const platform::ProcessHandle bogus :
       {platform::ProcessHandle{0}, thread, platform::ProcessHandle{7}}) {
    if (bogus == process) continue;
    EXPECT_EQ(platform::EmptyWorkingSet(bogus), 0) << bogus;
    EXPECT_EQ(platform::CloseProcessHandle(bogus), 0) << bogus;
  }
  EXPECT_EQ(platform::SetThreadPriority(process, 0), 0) << "the process handle is no thread";
}

// Each row in a thread of its own, so that the test's thread keeps its nice value.
TEST(ProcessCalls, PrioritiesBecomeNiceValues) {
  struct Case {
    int priority, nice;
  } cases[] = {{0, 0},    {-1, 2}, {-2, 4}, {-7, 14},  {-15, 19},
               {-16, 19}, {1, -2}, {2, -4}, {15, -20}, {31, -20}};
  for (const auto& c : cases) {
    SCOPED_TRACE("priority " + std::to_string(c.priority));
    int result = -1, nice = 99;
    std::thread([&] {
      result = platform::SetThreadPriority(platform::GetCurrentThread(), c.priority);
      errno = 0;
      nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    }).join();
    if (c.nice < 0 && result == 0 && ::geteuid() != 0) {
      std::printf("[   INFO   ] priority %d not checked: raising a thread's priority needs root\n",
                  c.priority);
      continue;
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(nice, c.nice);
  }
}

}  // namespace
