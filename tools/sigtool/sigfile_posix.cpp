/*
 * Gives POSIX versions of SelfFolder and ReplaceFile. ReplaceFile makes a hidden temporary file
 * with mkstemp in the target's own folder, so the final rename stays inside one file system. It
 * copies the old file's mode onto the temporary, writes and fsyncs it, lets verify inspect it, and
 * renames it over the target. Any throw before the rename finishes unlinks the temporary. Fd
 * closes its descriptor at scope exit unless release hands it off.
 */
#include "sigfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sigtool {

namespace {
[[noreturn]] void FailErrno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands ownership back so the destructor does not close it again; used where the result of close
  // must be checked.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};
}  // namespace

// read_symlink throws if /proc/self/exe cannot be read.
std::filesystem::path SelfFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

void ReplaceFile(const std::filesystem::path& path, const std::string& bytes,
                 const std::function<void(const std::filesystem::path&)>& verify) {
  // A bare file name gets "." so that the temporary file and the folder fsync use the current
  // folder.
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Appended piece by piece: "." + name makes GCC 12 warn falsely (-Wrestrict) at -O3.
  std::string name(1, '.');
  name += path.filename().string();
  name += ".XXXXXX";
  std::string temp = (folder / name).string();
  // mkstemp rewrites the six X's in place, so temp must be a writable string.
  Fd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) FailErrno("cannot create a new file in " + folder.string());
  try {
    // Keep the old file's permissions; a new file gets the usual 0644.
    struct stat st {};
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (::fchmod(fd.get(), mode) != 0) FailErrno("cannot set the permissions of " + temp);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      // Interrupted writes are retried, and short writes continue from done.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) FailErrno("cannot write " + temp);
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) FailErrno("cannot flush " + temp);
    if (::close(fd.release()) != 0) FailErrno("cannot close " + temp);
    // The file is closed before verify runs, so verify reads the complete contents.
    if (verify) verify(temp);
    if (::rename(temp.c_str(), path.c_str()) != 0)
      FailErrno("cannot rename " + temp + " to " + path.string());
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // The rename itself must reach the disk too.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace sigtool
