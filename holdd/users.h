#pragma once

// Whose a client is, for the quotas. A process in a user namespace of its
// own can reach the service as many uids (a user's 65,536 subordinate ids,
// say), all of them that user's: such a client counts against the user
// that owns the outermost user namespace below the service's own.

#include <sys/types.h>

#include <string>

namespace holdd {

struct RealUser {
  bool alive = true;       // false: the client ended before it could be told
  uid_t user = 0;          // whom its connections and holds count against
  bool unbounded = false;  // root in the service's own user namespace
};

class UserNamespaces {
 public:
  UserNamespaces();  // takes the service's own namespace
  ~UserNamespaces();
  UserNamespaces(const UserNamespaces&) = delete;
  UserNamespaces& operator=(const UserNamespaces&) = delete;

  // `socketUid` is the peer's uid from the socket; `pidfd` names the process
  // behind `pid` (without one, the client counts as its socket's uid).
  // In memory only: procfs and nsfs.
  RealUser Of(pid_t pid, int pidfd, uid_t socketUid);

 private:
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool known_ = false;
  bool blindLogged_ = false;
};

}  // namespace holdd
