#include "holdd/policy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "holdd/mounts.h"
#include "holdproto/unique_fd.h"

namespace holdd {

namespace {

// A mount table this long is not searched further (a desktop has a few
// hundred lines at most); the hold is refused.
constexpr std::size_t kMaxMountInfo = 16u << 20;
// One read of mountinfo: the kernel makes lines until it is full, so this
// bounds how far past the deadline one read can run (a dozen lines).
constexpr std::size_t kMountInfoPiece = 1024;

std::string ReadSmall(const char* path) {
  std::string out;
  const holdproto::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  char buf[1024];
  for (ssize_t n; out.size() < 8192 && (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

MountType ClientMountType(long mntId, pid_t client, int clientPidfd, Clock::time_point deadline) {
  MountType out;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(client));
  holdproto::UniqueFd dir(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return out;
  // The folder is the process that had the pid when it was opened; while the
  // client's pidfd shows it running, that is the client.
  pollfd p{clientPidfd, POLLIN, 0};
  if (clientPidfd < 0 || ::poll(&p, 1, 0) != 0) {
    return out;
  }
  const holdproto::UniqueFd fd(::openat(dir.get(), "mountinfo", O_RDONLY | O_CLOEXEC));
  dir.reset();
  if (!fd) return out;
  std::string pending;
  std::size_t total = 0;
  char buf[kMountInfoPiece];
  for (ssize_t n; out.type.empty() && total < kMaxMountInfo;) {
    if (Clock::now() >= deadline) {
      out.outOfTime = true;
      break;
    }
    if ((n = ::read(fd.get(), buf, sizeof buf)) <= 0) break;
    total += static_cast<std::size_t>(n);
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (std::size_t end; (end = pending.find('\n', at)) != std::string::npos; at = end + 1) {
      if (auto t = MountTypeIn(std::string_view(pending).substr(at, end - at), mntId)) {
        out.type = std::move(*t);
        break;
      }
    }
    pending.erase(0, at);
  }
  return out;
}

FileFacts Inspect(int fd, pid_t client, int clientPidfd, Clock::time_point deadline) {
  FileFacts f;
  f.flags = ::fcntl(fd, F_GETFL);
  if (f.flags < 0) return f;
  f.described = true;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const auto mntId = MountIdOf(ReadSmall(path));
  if (!mntId) return f;
  MountType m = ClientMountType(*mntId, client, clientPidfd, deadline);
  f.outOfTime = m.outOfTime;
  f.fsType = std::move(m.type);
  f.placed = !f.fsType.empty();
  // Only now is the file system asked: fstat runs its getattr.
  if (!f.placed || !InspectableFileSystem(f.fsType)) return f;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return f;
  f.mode = st.st_mode;
  f.owner = st.st_uid;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.ok = true;
  return f;
}

Verdict Judge(const FileFacts& f, uid_t clientUid) {
  if (!f.described) return {holdproto::Status::Failed, "the descriptor cannot be inspected"};
  if ((f.flags & O_PATH) == O_PATH)
    return {holdproto::Status::NotReadable, "passed as O_PATH, not open for reading"};
  const int access = f.flags & O_ACCMODE;
  if (access != O_RDONLY && access != O_RDWR) return {holdproto::Status::NotReadable, "not open for reading"};
  if (f.outOfTime) return {holdproto::Status::OutOfTime, "cannot tell its file system in time"};
  if (!f.placed)
    return {holdproto::Status::FileSystemNotHeld,
            "on a file system that cannot be held (its mount is not among the client's)"};
  const std::string type = "on a file system that cannot be held (" + f.fsType + ")";
  if (!InspectableFileSystem(f.fsType)) return {holdproto::Status::FileSystemNotHeld, type};
  if (!f.ok) return {holdproto::Status::Failed, "the descriptor cannot be inspected"};
  if (!S_ISREG(f.mode)) return {holdproto::Status::NotRegular, "not a regular file"};
  if (!HoldableFileSystem(f.fsType)) return {holdproto::Status::FileSystemNotHeld, type};
  if (clientUid != 0 && f.owner != clientUid && access != O_RDWR)
    return {holdproto::Status::NotOwner, "neither owned by the client's user nor open for writing"};
  return {holdproto::Status::Ok, {}};
}

}  // namespace holdd
