/*
 * Starts processes for the tests and talks to them: a Child runs a program with stdin and stdout
 * on pipes and stderr appended to a file. Child reads the program's stdout a line at a time
 * against a deadline, and stops the program by a signal, with or without a bound. The free
 * functions build a private dbus-daemon command line and send a command that waits for its "ok"
 * echo. Others check from a forked process, optionally as another user, whether reading a file is
 * refused, and turn a path into a percent-escaped file URI.
 */
#include "testkit/child_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace testsupport {

// The pipes are close-on-exec; dup2 gives stdin and stdout copies without that flag, so only they
// survive execve. argv[0] must be a full path because execve searches no PATH, and `env` is the
// whole environment. A failed execve ends the child with 127.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& errFile) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // O_APPEND lets several children share one error file; if it cannot be opened, stderr stays
    // the one inherited.
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err >= 0) ::dup2(err, 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are closed first, so a read on out_ sees end of file once the child closes
  // its stdout.
  in_ = in[1];
  out_ = out[0];
}

// Stop and StopWithin set pid_ to -1 after reaping, so only a child not yet reaped is killed here.
Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(in_);
  ::close(out_);
}

bool Child::Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

void Child::Write(const std::string& line) {
  const std::string l = line + "\n";
  if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
}

// Whole lines already in buffer_ are served first, and a partial line stays for the next call. For
// example, a buffer of "a\nb" gives "a" and keeps "b". Each pass polls only for the time still
// left before the deadline.
std::string Child::ReadLine(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char b[4096];
    const ssize_t n = ::read(out_, b, sizeof b);
    // End of file or a read error gives "" just as a timeout does.
    if (n <= 0) return {};
    buffer_.append(b, static_cast<std::size_t>(n));
  }
}

int Child::Stop(int signal) {
  if (pid_ <= 0) return -1;  // stopped already: a kill of -1 would reach every process
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls every millisecond. For example, with a bound of 50 ms and a child ignoring the signal, it
// sends SIGKILL after about 50 ms and returns -2, leaving pid_ set for the destructor.
int Child::StopWithin(int signal, std::chrono::milliseconds bound, std::chrono::microseconds& took) {
  if (pid_ <= 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  ::kill(pid_, signal);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    if (r == pid_) break;
    if (r < 0 || took >= bound) {
      // Not waited for: a process stuck in the kernel is reaped at the end.
      ::kill(pid_, SIGKILL);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> PrivateBusCommand(const std::filesystem::path& socket,
                                           const std::filesystem::path& config) {
  const std::filesystem::path conf =
      config.empty() ? std::filesystem::path(VELMORIX_SOURCE_DIR "/tests/process/private-bus.conf") : config;
  return {"/usr/bin/dbus-daemon", "--config-file=" + conf.string(), "--address=unix:path=" + socket.string(),
          "--nofork", "--print-address=1"};
}

bool ReadRefused(const std::filesystem::path& file) { return ReadRefusedAt(AT_FDCWD, file.c_str()); }

bool AwaitReadRefused(const std::filesystem::path& file) {
  return AwaitReadRefusedAt(AT_FDCWD, file.c_str());
}

bool AwaitReadRefusedAt(int dirfd, const char* name, const TestUser* user) {
  for (const auto end = std::chrono::steady_clock::now() + kPatience;;) {
    if (ReadRefusedAt(dirfd, name, user)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The child exits 0 after reading a byte, 1 when the open or the read fails, and 2 when it cannot
// switch user. Only 1 counts as refused; a child ended by the alarm gives false.
bool ReadRefusedAt(int dirfd, const char* name, const TestUser* user) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // a reader left waiting is a refusal that never came
    if (user != nullptr &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
         ::setresuid(user->uid, user->uid, user->uid) != 0))
      ::_exit(2);
    const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
    char b;
    ::_exit(fd >= 0 && ::read(fd, &b, 1) == 1 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

bool SendCommand(Child& fileManager, const std::string& command, std::vector<std::string>* said) {
  fileManager.Write(command);
  // A timeout, end of output or an empty line from the child all end the wait with false.
  for (std::string line; !(line = fileManager.ReadLine()).empty();) {
    if (line == "ok " + command) return true;
    if (said != nullptr) said->push_back(line);
  }
  return false;
}

std::string FileUri(const std::filesystem::path& folder) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : folder.native()) {
    // Letters, digits and these marks pass through as they are; any other byte becomes '%' and two
    // upper-case hex digits, high nibble first. For example, a space becomes "%20".
    if (std::isalnum(c) || std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace testsupport
