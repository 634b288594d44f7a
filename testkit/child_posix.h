#pragma once

// Other processes for the process tests and benchmarks: a child on pipes,
// and a stranger's read of a file.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/as_nobody_posix.h"
#include "testkit/patience.h"

namespace testsupport {

// A child with its stdin and stdout on pipes and its stderr in a file (or
// /dev/null); killed if still running when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::filesystem::path& errFile = "/dev/null");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool Running() const;
  void Write(const std::string& line);  // one line, the newline added
  // The next line of stdout, or "" at its end or once `patience` has passed.
  std::string ReadLine(std::chrono::milliseconds patience = kPatience);
  // Signals the child and gives its exit status (-1 unless it exited).
  int Stop(int signal);
  // The same, waiting at most `bound` (then killed, reaped only at the
  // end, and -2); `took` is the time until it ended.
  int StopWithin(int signal, std::chrono::milliseconds bound, std::chrono::microseconds& took);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// The command line of a dbus-daemon of its own listening at `socket`, with
// the tests' private bus configuration unless another is named; it prints
// its address as its first line.
std::vector<std::string> PrivateBusCommand(const std::filesystem::path& socket,
                                           const std::filesystem::path& config = {});

// A forked child, another process to the monitor, reads one byte of the file:
// true when that is refused.
bool ReadRefused(const std::filesystem::path& file);
// The same for the file `name` in the folder `dirfd` (for files whose paths
// are longer than the system takes), read as `user` where one is given.
bool ReadRefusedAt(int dirfd, const char* name, const TestUser* user = nullptr);
// The hold is asked for and answered on the monitor's own thread, a moment
// after the tick that detected the file: these wait for the refusal, and
// give up only at the patience.
bool AwaitReadRefused(const std::filesystem::path& file);
bool AwaitReadRefusedAt(int dirfd, const char* name, const TestUser* user = nullptr);

// Sends one command to the stand-in file manager and waits for its "ok";
// the lines it says before that go to `said` where one is given. False when
// no acknowledgement came.
bool SendCommand(Child& fileManager, const std::string& command, std::vector<std::string>* said = nullptr);

// "file://" and the path, escaped as a file manager escapes it.
std::string FileUri(const std::filesystem::path& folder);

}  // namespace testsupport
