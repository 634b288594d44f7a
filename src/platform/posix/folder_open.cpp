// Folders opened one step at a time: each step relative to the handle of the
// one before, with O_NOFOLLOW, so a link put anywhere on the way is refused
// and no path is ever longer than one name.
#include "platform/posix/folder_open.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/posix/file_identity.h"

namespace platform::posix {

namespace {

// O_NONBLOCK/O_NOCTTY: a FIFO or device in a folder's place must not stall us.
constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// A deep tree may pass the soft limit of open files (a walk holds a handle
// per level on its way down): it is raised once to the hard limit.
int OpenOnce(int dir, const char* name, int flags) {
  int fd = ::openat(dir, name, flags);
  static bool raised = false;
  if (fd < 0 && errno == EMFILE && !raised) {
    raised = true;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) fd = ::openat(dir, name, flags);
    }
  }
  return fd;
}

// The folder a step ends at, as its use asks. A folder that may be entered
// but not read is still a folder: its listings fail, as they would for any
// unreadable folder.
int OpenLast(int dir, const char* name, FolderUse use, int follow) {
  if (use == FolderUse::kPath) return OpenOnce(dir, name, kPathFlags | follow);
  int fd = OpenOnce(dir, name, kListFlags | follow);
  if (fd < 0 && errno == EACCES) fd = OpenOnce(dir, name, kPathFlags | follow);
  return fd;
}

UniqueFd Checked(UniqueFd fd, const FileIdentity* identity) {
  if (!fd || identity == nullptr) return fd;
  struct stat st {};
  if (!identity->known || ::fstat(fd.get(), &st) != 0 || !IsFile(st, *identity)) {
    fd.reset();
    errno = ESTALE;
  }
  return fd;
}

// The next name of `path` from `at` on, empty parts and "." passed over;
// empty at the end.
std::string_view NextStep(std::string_view path, std::size_t& at) {
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view step = path.substr(at, end - at);
    at = end;
    if (!step.empty() && step != ".") return step;
    ++at;
  }
  return {};
}

std::string_view WithoutTrailingSlashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

UniqueFd OpenFolder(int dir, std::string_view path, FolderUse use, const FileIdentity* identity) {
  if (path.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return {};
  }
  const bool absolute = !path.empty() && path.front() == '/';
  if (absolute && dir != AT_FDCWD) {
    errno = EXDEV;
    return {};
  }
  UniqueFd cur;
  if (absolute) {
    cur.reset(OpenOnce(AT_FDCWD, "/", kPathFlags));
    if (!cur) return {};
  }
  std::size_t at = 0;
  std::string_view step = NextStep(path, at);
  if (step.empty()) return Checked(UniqueFd(OpenLast(cur ? cur.get() : dir, ".", use, O_NOFOLLOW)), identity);
  for (;;) {
    const std::string_view next = NextStep(path, at);
    // Never above where the path starts: nothing the walk makes has one.
    if (step == "..") {
      errno = EXDEV;
      return {};
    }
    if (step.size() > NAME_MAX) {
      errno = ENAMETOOLONG;
      return {};
    }
    char name[NAME_MAX + 1];
    std::memcpy(name, step.data(), step.size());
    name[step.size()] = '\0';
    const int from = cur ? cur.get() : dir;
    // The folders on the way only as path handles: entered, never read.
    UniqueFd opened(next.empty() ? OpenLast(from, name, use, O_NOFOLLOW)
                                 : OpenOnce(from, name, kPathFlags | O_NOFOLLOW));
    if (!opened) return {};
    cur = std::move(opened);
    if (next.empty()) return Checked(std::move(cur), identity);
    step = next;
  }
}

UniqueFd OpenFolderBelowTop(std::string_view top, std::string_view path, FolderUse use,
                            const FileIdentity* identity) {
  top = WithoutTrailingSlashes(top);
  path = WithoutTrailingSlashes(path);
  if ((!top.empty() && top.front() != '/') || top.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return {};
  }
  // No allocation: a reader process, forked from a process of many threads, opens folders through this too.
  char topPath[PATH_MAX];
  if (top.size() >= sizeof topPath) {
    errno = ENAMETOOLONG;
    return {};
  }
  if (top.empty()) {
    topPath[0] = '/';
    topPath[1] = '\0';
  } else {
    std::memcpy(topPath, top.data(), top.size());
    topPath[top.size()] = '\0';
  }
  if (path == top) return Checked(UniqueFd(OpenLast(AT_FDCWD, topPath, use, 0)), identity);
  if (path.size() <= top.size() || path.compare(0, top.size(), top) != 0 || path[top.size()] != '/') {
    errno = EXDEV;
    return {};
  }
  const UniqueFd topFd(OpenOnce(AT_FDCWD, topPath, kPathFlags));
  if (!topFd) return {};
  return OpenFolder(topFd.get(), path.substr(top.size() + 1), use, identity);
}

UniqueFd OpenParentFolder(int dir, FolderUse use) { return UniqueFd(OpenLast(dir, "..", use, O_NOFOLLOW)); }

}  // namespace platform::posix
