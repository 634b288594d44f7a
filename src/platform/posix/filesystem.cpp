// The folder listing over the POSIX directory functions. Every folder is
// held by its own handle: a subfolder is opened relative to its parent's
// handle without following a link, and the file layer opens the listed files
// relative to the same handles (Folder::Handle()).
#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codepage.h"
#include "platform/failure.h"
#include "platform/posix/file_identity.h"
#include "platform/posix/filesystem.h"
#include "platform/posix/folder_handle.h"
#include "platform/posix/folder_open.h"
#include "platform/posix/folder_steps.h"
#include "platform/posix/folder_watch.h"

namespace platform {

namespace {

// A folder's path without a trailing slash ("" for "/"), as file paths are
// built from it.
std::string FolderKey(std::string_view folderPath) {
  while (!folderPath.empty() && folderPath.back() == '/') folderPath.remove_suffix(1);
  return std::string(folderPath);
}

}  // namespace

namespace {

[[noreturn]] void FailErrno(const char* what, std::string_view path, int error) {
  // Not the folder's fault but the process's or the system's: the walk says so.
  if (error == EMFILE || error == ENFILE || error == ENOMEM || error == ENAMETOOLONG)
    FailLimit(std::strerror(error));
  Fail(std::string(what) + " " + std::string(path) + ": " + std::strerror(error));
}

enum class Kind { kFile, kFolder };

// File systems of the kernel's own making: their entries are views of
// kernel state (some consumed by reading, as /proc/kmsg), never files that
// could carry anything to detect.
bool IsPseudo(bool known, unsigned long type) {
  if (!known) return false;
  switch (type & 0xFFFFFFFFUL) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case 0x62656570UL:  // configfs
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case BINFMTFS_MAGIC:
    case 0x65735543UL:  // fusectl
    case NSFS_MAGIC:
    case 0x19800202UL:  // mqueue
      return true;
    default:
      return false;
  }
}

// The kind of `name` in the local folder `dir` from the attributes the
// kernel has: a name that is another file system's mount point is never
// asked of that file system, which may be one that stops answering.
bool LocalStat(int dir, const char* name, struct statx& st, int flags = 0) {
  return ::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
                 STATX_TYPE | STATX_INO | STATX_MNT_ID, &st) == 0;
}

// Regular files and real directories only: links, FIFOs, sockets and devices
// are neither, so nothing is followed and nothing can block.
bool IsKind(DIR* dir, const dirent& entry, Kind kind, std::string_view folder) {
  unsigned char type = entry.d_type;
  if (type == DT_UNKNOWN) {
    struct statx st {};
    if (!LocalStat(::dirfd(dir), entry.d_name, st)) {
      // Gone since it was listed: it is simply not there any more.
      if (errno == ENOENT) return false;
      FailErrno("Permission denied", folder, errno);
    }
    type = S_ISREG(st.stx_mode) ? DT_REG : S_ISDIR(st.stx_mode) ? DT_DIR : DT_UNKNOWN;
  }
  return kind == Kind::kFile ? type == DT_REG : type == DT_DIR;
}

// A listing's own stream over a copy of the folder's handle, from its start.
class DirStream {
 public:
  DirStream(int folderFd, std::string_view path) {
    posix::UniqueFd fd(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    if (!fd) FailErrno("Path not found", path, errno);
    dir_ = ::fdopendir(fd.get());
    if (dir_ == nullptr) FailErrno("Path not found", path, errno);
    static_cast<void>(fd.release());
    ::rewinddir(dir_);
  }
  ~DirStream() { ::closedir(dir_); }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_ = nullptr;
};

class PosixFolder final : public Folder {
 public:
  // Takes the handle; `top` is the walk's top folder. The path is kept as
  // its bytes: a path object of a folder 30,000 levels down is a list of
  // 30,000 names, which no level of a walk should build. A folder the walk
  // enters is watched for arrivals before anything in it is listed. Only a
  // handle on a local file system is looked at here; one a reader process
  // opened comes with what it found.
  PosixFolder(std::string path, posix::UniqueFd fd, std::shared_ptr<const std::string> top,
              bool entered = true)
      : path_(std::move(path)), fd_(std::move(fd)) {
    struct stat st {};
    const int error = ::fstat(fd_.get(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (error != 0) FailErrno("Path not found", path_, error);
    struct statfs fs {};
    const bool known = ::fstatfs(fd_.get(), &fs) == 0;
    Init(posix::IdentityOf(st), known, known ? static_cast<unsigned long>(fs.f_type) : 0, std::move(top),
         entered);
  }
  PosixFolder(std::string path, posix::OpenedFolder opened, std::shared_ptr<const std::string> top,
              bool entered = true)
      : path_(std::move(path)), fd_(std::move(opened.fd)) {
    if (!S_ISDIR(opened.mode)) FailErrno("Path not found", path_, ENOTDIR);
    Init(opened.identity, opened.fsKnown, opened.fsType, std::move(top), entered);
  }

  // The listing gives only these files (each followed by a NUL), those that
  // are regular files when it is made: what arrived in the folder.
  void OnlyFiles(std::string names) {
    only_ = std::move(names);
    onlyFiles_ = true;
  }
  PosixFolder(const PosixFolder&) = delete;
  PosixFolder& operator=(const PosixFolder&) = delete;

  std::filesystem::path Path() const override { return path_; }
  std::vector<std::filesystem::path> Files() override { return List(Kind::kFile); }
  std::vector<std::filesystem::path> SubFolders() override { return List(Kind::kFolder); }
  FileList ListFiles() override {
    FileList out(Prefix());
    if (onlyFiles_) {
      if (pseudo_) return out;
      std::string regular;
      if (open_.mayStop) {
        // Kept by the step itself, which may outlive this call.
        struct Kinds {
          posix::UniqueFd fd;
          std::string names, regular;
          bool told = false;
        };
        auto k = std::make_shared<Kinds>();
        k->fd = Copy();
        k->names = only_;
        Ask([k](posix::ReaderProcess& p) { k->told = p.Kinds(k->fd.get(), k->names, k->regular); });
        if (!k->told) Fail("Path not found: " + path_);
        regular = std::move(k->regular);
      }
      std::size_t i = 0;
      for (std::size_t at = 0; at < only_.size(); ++i) {
        const std::size_t end = only_.find('\0', at);
        const char* name = only_.c_str() + at;
        struct statx st {};
        // A link, FIFO, socket or device is never opened.
        if (open_.mayStop ? i < regular.size() && regular[i] == 1
                          : LocalStat(open_.fd, name, st) && S_ISREG(st.stx_mode))
          out.Add(name, end - at);
        at = end + 1;
      }
      return out;
    }
    ForEach(Kind::kFile, [&](const char* name, std::size_t length) { out.Add(name, length); });
    return out;
  }

  FileList SubFolderList() override {
    FileList out;
    ForEach(Kind::kFolder, [&](const char* name, std::size_t length) { out.Add(name, length); });
    return out;
  }

  // A bare name, or a full path whose folder is this one.
  std::unique_ptr<Folder> SubFolder(const std::filesystem::path& entry) override {
    const std::string& native = entry.native();
    const std::size_t slash = native.rfind('/');
    const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." ||
        (slash != std::string::npos && native.compare(0, slash, key_) != 0))
      Fail("Path not found: " + native);
    const std::string path = slash == std::string::npos ? Prefix().append(name) : native;
    if (open_.mayStop) return OpenedHere(path, name);
    // Its name looked up here only, on this local file system, as a path
    // handle: a link or anything else swapped in since the listing is
    // refused, and a mount point's own file system is not asked yet.
    posix::UniqueFd at(::openat(open_.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct statx st {};
    if (!at || !LocalStat(at.get(), "", st, AT_EMPTY_PATH)) FailErrno("Path not found", path, errno);
    if (!S_ISDIR(st.stx_mode)) FailErrno("Path not found", path, S_ISLNK(st.stx_mode) ? ELOOP : ENOTDIR);
    if (!SameMount(st)) {
      // Another file system's root: opened where a hang cannot keep the process.
      return Opened(path, posix::StepOpen::kBelow, at.get(), "", makedev(st.stx_dev_major, st.stx_dev_minor),
                    PathToLine(path));
    }
    posix::UniqueFd fd = posix::OpenFolder(at.get(), "", posix::FolderUse::kList);
    if (!fd) FailErrno("Path not found", path, errno);
    return std::make_unique<PosixFolder>(path, std::move(fd), open_.top);
  }

  FileIdentity Identity() const override { return open_.identity; }
  const FolderHandle* Handle() const override { return &open_; }

  // ".." of this folder's own handle: no name is looked up on the way, and
  // the caller checks that it is still the folder it had.
  std::unique_ptr<Folder> Parent() override {
    const std::size_t slash = key_.rfind('/');
    if (slash == std::string::npos || key_ == *open_.top) Fail("Path not found: " + key_);
    const std::string path = slash == 0 ? std::string("/") : key_.substr(0, slash);
    // Above a mount's root lies another file system, which may not answer.
    if (open_.mayStop || mountRoot_)
      return Opened(path, posix::StepOpen::kParent, open_.fd, "", mountRoot_ ? 0 : open_.identity.device,
                    PathToLine(mountRoot_ ? path : path_));
    posix::UniqueFd fd = posix::OpenParentFolder(open_.fd, posix::FolderUse::kList);
    if (!fd) FailErrno("Path not found", path, errno);
    return std::make_unique<PosixFolder>(path, std::move(fd), open_.top);
  }

 private:
  // What a full path of an entry starts with.
  std::string Prefix() const {
    std::string prefix = path_;
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    return prefix;
  }

  std::vector<std::filesystem::path> List(Kind kind) const {
    std::vector<std::filesystem::path> out;
    const std::string prefix = Prefix();
    std::string full;
    ForEach(kind, [&](const char* name, std::size_t length) {
      full.assign(prefix).append(name, length);
      out.emplace_back(full);
    });
    return out;
  }

  void Init(const FileIdentity& identity, bool fsKnown, unsigned long fsType,
            std::shared_ptr<const std::string> top, bool entered) {
    open_.fd = fd_.get();
    open_.top = std::move(top);
    open_.identity = identity;
    open_.mayStop = posix::MayStopAnswering(fsKnown, fsType);
    pseudo_ = IsPseudo(fsKnown, fsType);
    key_ = FolderKey(path_);
    if (!open_.mayStop) {
      struct statx st {};
      if (LocalStat(open_.fd, "", st, AT_EMPTY_PATH) && (st.stx_mask & STATX_MNT_ID) != 0) {
        mount_ = st.stx_mnt_id;
        mountKnown_ = true;
      }
      // Where it cannot be told, taken as a mount's root: its ".." is asked of a reader.
      mountRoot_ = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
                   (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    if (entered && !pseudo_) posix::FolderEntered(open_.fd, key_, open_.identity, open_.top, open_.mayStop);
  }

  // Whether a name of this folder, as the kernel has it, lies on its own mount.
  bool SameMount(const struct statx& st) const {
    return mountKnown_ && (st.stx_mask & STATX_MNT_ID) != 0 && st.stx_mnt_id == mount_;
  }

  // A copy of the handle for a step, which may outlive the folder.
  posix::UniqueFd Copy() const {
    posix::UniqueFd fd(::fcntl(open_.fd, F_DUPFD_CLOEXEC, 0));
    if (!fd) FailErrno("Path not found", path_, errno);
    return fd;
  }

  // A step of this folder's file system, made by a reader process.
  void Ask(std::function<void(posix::ReaderProcess&)> step) const {
    if (!posix::AskReader(open_.identity.device, PathToLine(path_), std::move(step)))
      Fail(path_ + " does not answer");
  }

  // The subfolder `name`, opened by a reader process: this folder's file system may stop answering.
  std::unique_ptr<Folder> OpenedHere(const std::string& path, const std::string& name) {
    return Opened(path, posix::StepOpen::kBelow, open_.fd, name, open_.identity.device, PathToLine(path_));
  }

  // A folder opened from `from` by a reader process; `device` and `where`
  // are the file system asked and the folder the line names.
  std::unique_ptr<Folder> Opened(const std::string& path, posix::StepOpen how, int from,
                                 const std::string& name, std::uint64_t device, const std::string& where) {
    posix::OpenedFolder out;
    if (!posix::OpenByReader(how, from, {}, name, posix::FolderUse::kList, nullptr, device, where, out))
      Fail(path + " does not answer");
    if (!out.fd) FailErrno("Path not found", path, out.error);
    return std::make_unique<PosixFolder>(path, std::move(out), open_.top);
  }

  // ForEach of a folder whose file system may stop answering: listed by a reader process.
  template <class F>
  void ForEachAsked(Kind kind, F f) const {
    {
      struct Listing {
        posix::UniqueFd fd;
        std::string entries;
        int error = 0;
        bool atAnEntry = false, told = false;
      };
      auto l = std::make_shared<Listing>();
      l->fd = Copy();
      Ask([l](posix::ReaderProcess& p) {
        l->told = p.List(l->fd.get(), l->entries, l->error, l->atAnEntry);
      });
      if (!l->told) FailErrno("Path not found", path_, EAGAIN);
      if (l->error != 0) FailErrno(l->atAnEntry ? "Permission denied" : "Path not found", path_, l->error);
      const unsigned char want = kind == Kind::kFile ? DT_REG : DT_DIR;
      for (std::size_t at = 0; at < l->entries.size();) {
        const unsigned char type = static_cast<unsigned char>(l->entries[at]);
        const char* name = l->entries.c_str() + at + 1;
        const std::size_t length = std::strlen(name);
        if (type == want) f(name, length);
        at += length + 2;
      }
    }
  }

  // Calls f(name, length) for each entry of the kind, in listing order.
  template <class F>
  void ForEach(Kind kind, F f) const {
    if (pseudo_) return;
    if (open_.mayStop) return ForEachAsked(kind, f);
    DirStream dir(open_.fd, path_);
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) FailErrno("Path not found", path_, errno);
        // A folder removed while held lists as empty: it is not there any more.
        struct stat st {};
        if (::fstat(open_.fd, &st) != 0 || st.st_nlink == 0) FailErrno("Path not found", path_, ENOENT);
        return;
      }
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (!IsKind(dir.get(), *entry, kind, path_)) continue;
      f(name, std::strlen(name));
    }
  }

  std::string path_;
  posix::UniqueFd fd_;
  std::string key_;
  FolderHandle open_;
  bool pseudo_ = false;
  std::uint64_t mount_ = 0;  // its mount, on a local file system
  bool mountKnown_ = false;
  bool mountRoot_ = true;
  bool onlyFiles_ = false;
  std::string only_;
};

// A folder below `top` opened by a reader process, `identity` checked where given.
posix::OpenedFolder OpenInReader(const std::string& top, const std::string& path,
                                 const FileIdentity* identity, const std::string& where) {
  posix::OpenedFolder out;
  if (!posix::OpenByReader(posix::StepOpen::kBelowTop, -1, top, path, posix::FolderUse::kList, identity,
                           identity != nullptr ? identity->device : 0, where, out))
    Fail(path + " does not answer");
  return out;
}

class PosixFileSystemObject final : public FileSystemObject {
 public:
  std::unique_ptr<Folder> GetFolder(const std::filesystem::path& path) override {
    const std::string& native = path.native();
    // A folder always comes as an absolute path; a NUL would cut it short.
    if (native.empty() || native.front() != '/' || native.find('\0') != std::string::npos)
      Fail("Path not found: " + native);
    // The top folder's own path is the user's choice and resolves as given
    // (a linked ~/Downloads is scanned).
    auto top = std::make_shared<const std::string>(FolderKey(native));
    // Its file system is not known yet: opened where a hang cannot keep the process.
    posix::OpenedFolder opened = OpenInReader(*top, *top, nullptr, PathToLine(native));
    if (!opened.fd) FailErrno("Path not found", native, opened.error);
    return std::make_unique<PosixFolder>(native, std::move(opened), std::move(top));
  }
};

}  // namespace

namespace posix {

std::unique_ptr<Folder> ReopenFolder(const std::shared_ptr<const std::string>& top, const std::string& path,
                                     const FileIdentity& identity, std::string names) {
  if (!top) return nullptr;
  // Links are followed in the top folder's own path only, as the walk did.
  std::unique_ptr<PosixFolder> folder;
  const std::string& at = path.empty() ? std::string("/") : path;
  Guarded([&] {
    posix::OpenedFolder opened = OpenInReader(*top, path, &identity, PathToLine(at));
    if (opened.fd) folder = std::make_unique<PosixFolder>(at, std::move(opened), top, false);
  });
  if (folder && !names.empty()) folder->OnlyFiles(std::move(names));
  return folder;
}

}  // namespace posix

std::unique_ptr<FileSystemObject> CreateNativeFileSystemObject() {
  return std::make_unique<PosixFileSystemObject>();
}

}  // namespace platform
