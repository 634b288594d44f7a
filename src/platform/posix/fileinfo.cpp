/*
 * Answers questions about a single file by its path, and reads a regular file at given offsets
 * through a descriptor it holds. A BinaryFile opens (or creates) the file once in its constructor
 * and refuses anything but a regular file. It then serves Length and Read with fstat and pread on
 * that descriptor until it is destroyed, so reads never depend on a shared file position. Failures
 * end in Fail.
 */
#include "platform/fileinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/failure.h"
#include "platform/posix/file_identity.h"
#include "platform/posix/unique_fd.h"

namespace platform {

namespace {
[[noreturn]] void FailErrno(const char* what, const std::filesystem::path& path) {
  Fail(std::string(what) + " " + path.native() + ": " + std::strerror(errno));
}

// A path with an embedded NUL would be cut short by the C calls, so each path-taking entry point
// checks this first.
bool HasNul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }
}  // namespace

std::int64_t FileLen(const std::filesystem::path& path) {
  if (HasNul(path)) Fail("File not found");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) FailErrno("File not found", path);
  if (!S_ISREG(st.st_mode)) Fail("File not found: " + path.native());
  return static_cast<std::int64_t>(st.st_size);
}

// lstat identifies a link itself, not its target; a NUL in the path or a failed lstat gives a
// default FileIdentity rather than failing.
FileIdentity IdentifyFile(const std::filesystem::path& path) {
  struct stat st {};
  if (HasNul(path) || ::lstat(path.c_str(), &st) != 0) return {};
  return posix::IdentityOf(st);
}

BinaryFile::BinaryFile(const std::filesystem::path& path) {
  if (HasNul(path)) Fail("Path not found");
  // Non-blocking so that a FIFO in the file's place cannot stall start-up;
  // anything that is not a regular file is refused below.
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
  if (!fd) FailErrno("Path/File access error", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) Fail("Bad file mode: " + path.native());
  // The descriptor passes to fd_ only after every check; on an earlier Fail the UniqueFd closes
  // it.
  fd_ = fd.release();
}

BinaryFile::~BinaryFile() { posix::UniqueFd{fd_}.reset(); }

std::int64_t BinaryFile::Length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) Fail("Device I/O error");
  return static_cast<std::int64_t>(st.st_size);
}

std::string BinaryFile::Read(std::int64_t offset, std::int64_t count) const {
  if (offset < 0 || count < 0) Fail("Bad record number");
  std::string out(static_cast<std::size_t>(count), '\0');
  std::size_t done = 0;
  // pread may return fewer bytes than asked, so the loop resumes at done and retries on EINTR. For
  // example, reading 10 bytes at offset 95 of a 100-byte file gets 5, then 0, and fails.
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(std::string("Device I/O error: ") + std::strerror(errno));
    if (n == 0) Fail("Input past end of file");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace platform
