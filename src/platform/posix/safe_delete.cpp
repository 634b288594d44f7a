// The delete of "Clean Check" on Linux: the detected file's folder is opened
// without following a link below the walk's top folder, checked by device
// and inode, and the file is unlinked relative to it only while its name
// there is still the detected file.
#include "platform/safe_delete.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/win32_file_emulation.h"

namespace platform {

namespace {

bool Same(const struct stat& st, const FileIdentity& id) {
  return id.known && static_cast<std::uint64_t>(st.st_dev) == id.device &&
         static_cast<std::uint64_t>(st.st_ino) == id.inode;
}

// A folder below `dir` as a path handle, no link followed on any component.
int OpenBelowNoLinks(int dir, const std::filesystem::path& below) {
  const std::string name = below.empty() ? std::string(".") : below.native();
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | (dir == AT_FDCWD ? 0 : RESOLVE_BENEATH);
  const long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno != ENOSYS && errno != E2BIG && errno != EINVAL && errno != EPERM && errno != ENAMETOOLONG) return -1;
  // Older kernels, and paths longer than one call takes: one component at
  // a time, each refused if it is a link.
  int cur = ::openat(dir, below.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const auto& part : below.relative_path()) {
    if (cur < 0) break;
    if (part.empty()) continue;
    if (part == ".." && dir != AT_FDCWD) {
      ::close(cur);
      return -1;
    }
    const int next = ::openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    cur = next;
  }
  return cur;
}

// Unlinks `name` of `dir` only while it is the file `id`; false where it is not.
bool DeleteIfSame(int dir, const char* name, const FileIdentity& id) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) || !Same(st, id)) return false;
  // It is the file; an open of ours that shares no delete refuses it.
  if (!win32api::DeleteShared(st.st_dev, st.st_ino)) return true;
  if (S_ISREG(st.st_mode)) {
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino)
      (void)win32api::ClearInodeFlags(fd);
    if (fd >= 0) ::close(fd);
  }
  (void)::unlinkat(dir, name, 0);
  return true;
}

// A name in `dir` for the file `id`, from one pass over its listing; empty
// where none is.
std::string NameOf(int dir, const FileIdentity& id) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return {};
  }
  std::string found;
  while (const dirent* e = ::readdir(listing)) {
    struct stat st {};
    if (static_cast<std::uint64_t>(e->d_ino) == id.inode && e->d_type != DT_DIR &&
        ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) && Same(st, id)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

// The folder the detected file lies in: links are followed in the top
// folder's own path, the user's choice, and nowhere below it.
int OpenDetectedFolder(const DetectedFile& file) {
  const std::filesystem::path folder = file.path.parent_path();
  const std::string& top = file.top.native();
  const std::string& native = folder.native();
  const bool below = !top.empty() && top.front() == '/' && native.compare(0, top.size(), top) == 0 &&
                     (native.size() == top.size() || native[top.size()] == '/');
  if (!below) return OpenBelowNoLinks(AT_FDCWD, folder);
  const int topFd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (topFd < 0) return -1;
  std::string rest = native.substr(top.size());
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  if (rest.empty()) return topFd;
  const int fd = OpenBelowNoLinks(topFd, rest);
  ::close(topFd);
  return fd;
}

}  // namespace

void DeleteDetectedFile(const DetectedFile& file) {
  if (!file.identity.known) return;
  const std::string& native = file.path.native();
  if (native.empty() || native.find('\0') != std::string::npos) return;
  const auto name = file.path.filename();
  if (name.empty() || name == "." || name == "..") return;
  const int dir = OpenDetectedFolder(file);
  if (dir < 0) return;
  struct stat folder {};
  if (file.folder.known && (::fstat(dir, &folder) != 0 || !Same(folder, file.folder))) {
    ::close(dir);
    return;
  }
  const auto lock = win32api::LockHandles();
  // Renamed in its folder since (a download's ".part" name, say): it is
  // looked up there by its identity, once.
  if (!DeleteIfSame(dir, name.c_str(), file.identity)) {
    const std::string other = NameOf(dir, file.identity);
    if (!other.empty()) (void)DeleteIfSame(dir, other.c_str(), file.identity);
  }
  ::close(dir);
}

}  // namespace platform
