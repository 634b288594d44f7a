#pragma once

// Runs a piece of a test in a child process as another user, so that
// permissions bite although the tests run as root.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

namespace testsupport {

// The unprivileged users the tests act as: nobody, and a uid with no account
// for a second stranger.
inline constexpr uid_t kNobody = 65534;
inline constexpr uid_t kOtherUser = 4242;

// Users whose uid and gid differ, so that a check comparing the wrong one of
// the two fails. kGidTwin's uid is the attacker's gid.
struct TestUser {
  uid_t uid;
  gid_t gid;
  const char* name;
};
inline constexpr TestUser kNobodyUser{65534, 65534, "nobody"};
inline constexpr TestUser kAttacker{4101, 4201, "attacker"};
inline constexpr TestUser kVictim{4102, 4202, "victim"};
inline constexpr TestUser kBystander{4103, 4203, "bystander"};
inline constexpr TestUser kGidTwin{4201, 4301, "gid-twin"};

struct ChildRun {
  bool ran = false;  // false: `skip` says why it could not be arranged
  std::string skip;
  bool threw = false;  // the body let a failure out
  bool died = false;   // the child ended any other way (a crash)
  std::string output;  // what the body gave back
};

// Runs `body` in a child process, as `user` where one is given (else as this
// process's user, e.g. in namespaces of the child's own), and gives back
// what it returned.
inline ChildRun RunInChild(const std::function<std::string()>& body, const TestUser* user = nullptr) {
  ChildRun run;
  int fds[2];
  if (::pipe(fds) != 0) {
    run.skip = "pipe() failed";
    return run;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    run.skip = "fork() failed";
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (user != nullptr && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
         ::setresuid(user->uid, user->uid, user->uid) != 0))
      ::_exit(77);
    int code = 0;
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = e.what();
      code = 3;
    }
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    run.output.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (user != nullptr && WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    run.skip = std::string("cannot switch to user ") + std::to_string(user->uid);
    return run;
  }
  run.ran = true;
  run.threw = WIFEXITED(status) && WEXITSTATUS(status) == 3;
  run.died = !WIFEXITED(status) || (WEXITSTATUS(status) != 0 && !run.threw);
  return run;
}

inline ChildRun RunAs(const TestUser& user, const std::function<std::string()>& body) {
  return RunInChild(body, &user);
}

inline ChildRun RunAsNobody(const std::function<std::string()>& body) { return RunAs(kNobodyUser, body); }

}  // namespace testsupport
