#include "holdd/users.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "holdproto/unique_fd.h"

namespace holdd {

namespace {

// The kernel nests user namespaces 32 deep at most.
constexpr int kMaxDepth = 33;

bool Running(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

UserNamespaces::UserNamespaces() {
  struct stat st {};
  if (::stat("/proc/self/ns/user", &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    known_ = true;
  }
}

UserNamespaces::~UserNamespaces() = default;

RealUser UserNamespaces::Of(pid_t pid, int pidfd, uid_t socketUid) {
  RealUser r{true, socketUid, socketUid == 0};
  if (pidfd < 0 || !known_) return r;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/ns/user", static_cast<int>(pid));
  holdproto::UniqueFd ns(::open(path, O_RDONLY | O_CLOEXEC));
  const int openErr = errno;
  // Opened while the client still ran: the pid was the client's, not a
  // process that took it over since.
  if (!Running(pidfd)) {
    r.alive = false;
    return r;
  }
  if (!ns) {
    // Another user's namespace takes CAP_SYS_PTRACE (the unit's bounding
    // set has it). Without it, quotas count socket uids; said once.
    if (!blindLogged_) {
      blindLogged_ = true;
      std::fprintf(stderr,
                   "velmorix-holdd: cannot see a client's user namespace (%s); quotas count socket uids\n",
                   std::strerror(openErr));
    }
    return r;
  }
  struct stat st {};
  uid_t owner = socketUid;
  bool below = false;  // the client's namespace is not the service's
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (::fstat(ns.get(), &st) != 0) break;
    if (st.st_dev == dev_ && st.st_ino == ino_) break;
    uid_t o = 0;
    if (::ioctl(ns.get(), NS_GET_OWNER_UID, &o) != 0) break;
    below = true;
    owner = o;
    // EPERM: the parent is outside the service's namespace; the last owner
    // seen is then as far up as the service can see.
    const int parent = ::ioctl(ns.get(), NS_GET_PARENT);
    if (parent < 0) break;
    ns.reset(parent);
  }
  if (below) {
    r.user = owner;
    r.unbounded = false;
  }
  return r;
}

}  // namespace holdd
