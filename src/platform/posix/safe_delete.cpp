// The delete of "Clean Check" on Linux: the detected file's folder is opened
// without following a link below the walk's top folder (posix::OpenFolder,
// one folder at a time at any depth), checked by device and inode, and the
// file is unlinked relative to it only while its name there is still the
// detected file.
#include "platform/safe_delete.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/file_identity.h"
#include "platform/posix/folder_open.h"
#include "platform/posix/win32_file_emulation.h"

namespace platform {

namespace {

bool Same(const struct stat& st, const FileIdentity& id) { return posix::IsFile(st, id); }

enum class Outcome { NotThere, Kept, Deleted };

// Unlinks `name` of `dir` only while it is the file `id`.
Outcome DeleteIfSame(int dir, const char* name, const FileIdentity& id) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) || !Same(st, id))
    return Outcome::NotThere;
  // It is the file; an open of ours that shares no delete refuses it.
  if (!win32api::DeleteShared(st.st_dev, st.st_ino)) return Outcome::Kept;
  if (S_ISREG(st.st_mode)) {
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (fd >= 0 && ::fstat(fd, &opened) == 0 && posix::IsFile(opened, st))
      (void)win32api::ClearInodeFlags(fd);
    if (fd >= 0) ::close(fd);
  }
  return ::unlinkat(dir, name, 0) == 0 ? Outcome::Deleted : Outcome::Kept;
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

// The folder the detected file lies in, only while it is the folder the
// file was found in: links are followed in the top folder's own path, the
// user's choice, and nowhere below it; a file without a top, none at all.
posix::UniqueFd OpenDetectedFolder(const DetectedFile& file) {
  const std::filesystem::path folder = file.path.parent_path();
  const FileIdentity* identity = file.folder.known ? &file.folder : nullptr;
  const auto use = posix::FolderUse::kPath;
  if (file.top.empty()) return posix::OpenFolder(AT_FDCWD, folder.native(), use, identity);
  return posix::OpenFolderBelowTop(file.top.native(), folder.native(), use, identity);
}

}  // namespace

bool DeleteDetectedFile(const DetectedFile& file) {
  if (!file.identity.known) return false;
  const std::string& native = file.path.native();
  if (native.empty() || native.find('\0') != std::string::npos) return false;
  const auto name = file.path.filename();
  if (name.empty() || name == "." || name == "..") return false;
  const posix::UniqueFd folder = OpenDetectedFolder(file);
  if (!folder) return false;
  const int dir = folder.get();
  const auto lock = win32api::LockHandles();
  // Renamed in its folder since (a download's ".part" name, say): it is
  // looked up there by its identity, once.
  const Outcome outcome = DeleteIfSame(dir, name.c_str(), file.identity);
  if (outcome != Outcome::NotThere) return outcome == Outcome::Deleted;
  const std::string other = NameOf(dir, file.identity);
  return !other.empty() && DeleteIfSame(dir, other.c_str(), file.identity) == Outcome::Deleted;
}

}  // namespace platform
