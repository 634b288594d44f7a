// The delete of "Clean Check" on Linux: the detected file's folder is opened
// without following a link below the walk's top folder (posix::OpenFolder,
// one folder at a time at any depth), checked by device and inode, and the
// file is unlinked relative to it only while its name there is still the
// detected file. The folder is opened by a reader process; on a file system
// that may stop answering every look at it is made there too, and a step
// that does not answer deletes nothing.
#include "platform/safe_delete.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/codepage.h"
#include "platform/posix/file_identity.h"
#include "platform/posix/folder_open.h"
#include "platform/posix/folder_steps.h"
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
    const posix::UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (fd && ::fstat(fd.get(), &opened) == 0 && posix::IsFile(opened, st))
      (void)win32api::ClearInodeFlags(fd.get());
  }
  return ::unlinkat(dir, name, 0) == 0 ? Outcome::Deleted : Outcome::Kept;
}

// A name in `dir` for the file `id`, from one pass over its listing; empty
// where none is.
std::string NameOf(int dir, const FileIdentity& id) {
  posix::UniqueFd handle(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle) return {};
  DIR* listing = ::fdopendir(handle.get());
  if (listing == nullptr) return {};
  const int fd = handle.release();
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

// The same through a reader process, for a folder whose file system may
// stop answering: each look and the unlink are steps of their own, and a
// step that does not answer keeps the file (its inode's flags are left).
class AskedFolder {
 public:
  AskedFolder(int dir, std::uint64_t device, std::string where)
      : dir_(dir), device_(device), where_(std::move(where)) {}

  Outcome DeleteIfSame(const std::string& name, const FileIdentity& id) const {
    FileIdentity found;
    std::uint32_t mode = 0;
    if (!Step(false, name, found, mode) || S_ISDIR(mode) || !(found == id)) return Outcome::NotThere;
    {
      // Not held while a step waits: the message loop served meanwhile may open files.
      const auto lock = win32api::LockHandles();
      if (!win32api::DeleteShared(found.device, found.inode)) return Outcome::Kept;
    }
    return Step(true, name, found, mode) ? Outcome::Deleted : Outcome::Kept;
  }

  std::string NameOf(const FileIdentity& id) const {
    struct Listing {
      posix::UniqueFd fd;
      std::string entries;
      int error = 0;
      bool atAnEntry = false, told = false;
    };
    auto l = std::make_shared<Listing>();
    l->fd = posix::UniqueFd(::fcntl(dir_, F_DUPFD_CLOEXEC, 0));
    if (!l->fd) return {};
    if (!posix::AskReader(device_, where_,
                          [l](posix::ReaderProcess& p) {
                            l->told = p.List(l->fd.get(), l->entries, l->error, l->atAnEntry);
                          }) ||
        !l->told || l->error != 0)
      return {};
    for (std::size_t at = 0; at < l->entries.size();) {
      const std::string name(l->entries.c_str() + at + 1);
      at += name.size() + 2;
      FileIdentity found;
      std::uint32_t mode = 0;
      if (l->entries[at - name.size() - 2] == DT_REG && Step(false, name, found, mode) && found == id)
        return name;
    }
    return {};
  }

 private:
  // True where the step answered and did what it was asked.
  bool Step(bool unlink, const std::string& name, FileIdentity& found, std::uint32_t& mode) const {
    struct Asked {
      posix::UniqueFd dir;
      std::string name;
      FileIdentity found;
      std::uint32_t mode = 0;
      int error = EAGAIN;
    };
    auto a = std::make_shared<Asked>();
    a->dir = posix::UniqueFd(::fcntl(dir_, F_DUPFD_CLOEXEC, 0));
    a->name = name;
    if (!a->dir) return false;
    if (!posix::AskReader(device_, where_, [a, unlink](posix::ReaderProcess& p) {
          if (!p.Name(unlink, a->dir.get(), a->name, a->found, a->mode, a->error)) a->error = EAGAIN;
        }))
      return false;
    found = a->found;
    mode = a->mode;
    return a->error == 0;
  }

  int dir_;
  std::uint64_t device_;
  std::string where_;
};

// The folder the detected file lies in, only while it is the folder the
// file was found in: links are followed in the top folder's own path, the
// user's choice, and nowhere below it; a file without a top, none at all.
// Opened by a reader process, as its file system is not known yet.
bool OpenDetectedFolder(const DetectedFile& file, posix::OpenedFolder& out) {
  // A relative path from the working folder as it is now, which the reader
  // process, forked earlier, may not share.
  std::error_code error;
  const std::filesystem::path folder = file.path.is_relative()
                                           ? std::filesystem::current_path(error) / file.path.parent_path()
                                           : file.path.parent_path();
  if (error) return false;
  const FileIdentity* identity = file.folder.known ? &file.folder : nullptr;
  const auto use = posix::FolderUse::kPath;
  const std::string where = PathToLine(folder);
  const std::uint64_t device = identity != nullptr ? identity->device : 0;
  if (file.top.empty())
    return posix::OpenByReader(posix::StepOpen::kBelow, -1, {}, folder.native(), use, identity, device, where,
                               out);
  return posix::OpenByReader(posix::StepOpen::kBelowTop, -1, file.top.native(), folder.native(), use,
                             identity, device, where, out);
}

}  // namespace

bool DeleteDetectedFile(const DetectedFile& file) {
  if (!file.identity.known) return false;
  const std::string& native = file.path.native();
  if (native.empty() || native.find('\0') != std::string::npos) return false;
  const auto name = file.path.filename();
  if (name.empty() || name == "." || name == "..") return false;
  posix::OpenedFolder folder;
  if (!OpenDetectedFolder(file, folder) || !folder.fd) return false;
  const int dir = folder.fd.get();
  if (posix::MayStopAnswering(folder.fsKnown, folder.fsType)) {
    const AskedFolder asked(dir, folder.identity.device, PathToLine(file.path.parent_path()));
    const Outcome outcome = asked.DeleteIfSame(name.native(), file.identity);
    if (outcome != Outcome::NotThere) return outcome == Outcome::Deleted;
    const std::string other = asked.NameOf(file.identity);
    return !other.empty() && asked.DeleteIfSame(other, file.identity) == Outcome::Deleted;
  }
  const auto lock = win32api::LockHandles();
  // Renamed in its folder since (a download's ".part" name, say): it is
  // looked up there by its identity, once.
  const Outcome outcome = DeleteIfSame(dir, name.c_str(), file.identity);
  if (outcome != Outcome::NotThere) return outcome == Outcome::Deleted;
  const std::string other = NameOf(dir, file.identity);
  return !other.empty() && DeleteIfSame(dir, other.c_str(), file.identity) == Outcome::Deleted;
}

}  // namespace platform
