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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"
#include "platform/posix/file_identity.h"
#include "platform/posix/filesystem.h"
#include "platform/posix/folder_handle.h"
#include "platform/posix/folder_open.h"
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
bool IsPseudo(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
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

// Regular files and real directories only: links, FIFOs, sockets and devices
// are neither, so nothing is followed and nothing can block.
bool IsKind(DIR* dir, const dirent& entry, Kind kind, std::string_view folder) {
  unsigned char type = entry.d_type;
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since it was listed: it is simply not there any more.
      if (errno == ENOENT) return false;
      FailErrno("Permission denied", folder, errno);
    }
    type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
  }
  return kind == Kind::kFile ? type == DT_REG : type == DT_DIR;
}

// A listing's own stream over a copy of the folder's handle, from its start.
class DirStream {
 public:
  DirStream(int folderFd, std::string_view path) {
    const int fd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) FailErrno("Path not found", path, errno);
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) {
      const int error = errno;
      ::close(fd);
      FailErrno("Path not found", path, error);
    }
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
  // enters is watched for arrivals before anything in it is listed.
  PosixFolder(std::string path, posix::UniqueFd fd, std::shared_ptr<const std::string> top,
              bool entered = true)
      : path_(std::move(path)), fd_(std::move(fd)) {
    open_.fd = fd_.get();
    open_.top = std::move(top);
    struct stat st {};
    const int error = ::fstat(open_.fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (error != 0) FailErrno("Path not found", path_, error);
    open_.identity = posix::IdentityOf(st);
    pseudo_ = IsPseudo(open_.fd);
    key_ = FolderKey(path_);
    if (entered && !pseudo_) posix::FolderEntered(open_.fd, key_, open_.identity, open_.top);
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
      for (std::size_t at = 0; at < only_.size();) {
        const std::size_t end = only_.find('\0', at);
        const char* name = only_.c_str() + at;
        struct stat st {};
        // A link, FIFO, socket or device is never opened.
        if (!pseudo_ && ::fstatat(open_.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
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
    // A link or anything else swapped in since the listing is refused.
    posix::UniqueFd fd = posix::OpenFolder(open_.fd, name, posix::FolderUse::kList);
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

  // Calls f(name, length) for each entry of the kind, in listing order.
  template <class F>
  void ForEach(Kind kind, F f) const {
    if (pseudo_) return;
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
  bool onlyFiles_ = false;
  std::string only_;
};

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
    posix::UniqueFd fd = posix::OpenFolderBelowTop(*top, *top, posix::FolderUse::kList);
    if (!fd) FailErrno("Path not found", native, errno);
    return std::make_unique<PosixFolder>(native, std::move(fd), std::move(top));
  }
};

}  // namespace

namespace posix {

std::unique_ptr<Folder> ReopenFolder(const std::shared_ptr<const std::string>& top, const std::string& path,
                                     const FileIdentity& identity, std::string names) {
  if (!top) return nullptr;
  // Links are followed in the top folder's own path only, as the walk did.
  posix::UniqueFd fd = OpenFolderBelowTop(*top, path, FolderUse::kList, &identity);
  if (!fd) return nullptr;
  std::unique_ptr<PosixFolder> folder;
  const std::string& at = path.empty() ? std::string("/") : path;
  Guarded([&] { folder = std::make_unique<PosixFolder>(at, std::move(fd), top, false); });
  if (folder && !names.empty()) folder->OnlyFiles(std::move(names));
  return folder;
}

}  // namespace posix

std::unique_ptr<FileSystemObject> CreateNativeFileSystemObject() {
  return std::make_unique<PosixFileSystemObject>();
}

}  // namespace platform
