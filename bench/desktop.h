#pragma once

// What the benchmarks that run the real monitor beside the stand-in file
// manager share: telling the file manager what to show, and a process's CPU
// time from /proc.

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "testkit/child_posix.h"

namespace bench {

// One command to the stand-in file manager, waited for until it says "ok".
inline void Command(testsupport::Child& fm, const std::string& command) {
  fm.Write(command);
  for (std::string line; (line = fm.ReadLine()).rfind("ok ", 0) != 0;)
    if (line.empty()) throw std::runtime_error("no answer to " + command);
}

// User and system CPU seconds the process has used so far.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stol(f);
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace bench
