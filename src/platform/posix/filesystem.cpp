// The folder listing over the POSIX directory functions.
#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/failure.h"

namespace platform {

namespace {

[[noreturn]] void FailErrno(const char* what, const std::filesystem::path& path, int error) {
  Fail(std::string(what) + " " + path.native() + ": " + std::strerror(error));
}

enum class Kind { kFile, kFolder };

// Owns the open directory stream on every path out of a listing.
class DirStream {
 public:
  explicit DirStream(const std::filesystem::path& path) {
    // O_NONBLOCK/O_NOCTTY: a FIFO swapped in for the folder must not stall us.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) FailErrno("Path not found", path, errno);
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) {
      const int error = errno;
      ::close(fd);
      FailErrno("Path not found", path, error);
    }
  }
  ~DirStream() { ::closedir(dir_); }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_ = nullptr;
};

// Regular files and real directories only: links, FIFOs, sockets and devices
// are neither, so nothing is followed and nothing can block.
bool IsKind(DIR* dir, const dirent& entry, Kind kind, const std::filesystem::path& folder) {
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

class PosixFolder final : public Folder {
 public:
  explicit PosixFolder(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path Path() const override { return path_; }
  std::vector<std::filesystem::path> Files() override { return List(Kind::kFile); }
  std::vector<std::filesystem::path> SubFolders() override { return List(Kind::kFolder); }

 private:
  std::vector<std::filesystem::path> List(Kind kind) const {
    DirStream dir(path_);
    const std::string& base = path_.native();
    const bool slashed = !base.empty() && base.back() == '/';
    std::vector<std::filesystem::path> out;
    std::string full;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) FailErrno("Path not found", path_, errno);
        return out;
      }
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (!IsKind(dir.get(), *entry, kind, path_)) continue;
      full.assign(base);
      if (!slashed) full.push_back('/');
      full.append(name);
      out.emplace_back(full);
    }
  }

  std::filesystem::path path_;
};

class PosixFileSystemObject final : public FileSystemObject {
 public:
  std::unique_ptr<Folder> GetFolder(const std::filesystem::path& path) override {
    const std::string& native = path.native();
    // A folder always comes as an absolute path; a NUL would cut it short.
    if (native.empty() || native.front() != '/' || native.find('\0') != std::string::npos)
      Fail("Path not found: " + native);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) FailErrno("Path not found", path, errno);
    if (!S_ISDIR(st.st_mode)) Fail("Path not found: " + native + " is no folder");
    return std::make_unique<PosixFolder>(path);
  }
};

}  // namespace

std::unique_ptr<FileSystemObject> CreateNativeFileSystemObject() {
  return std::make_unique<PosixFileSystemObject>();
}

}  // namespace platform
