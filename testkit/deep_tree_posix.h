#pragma once

// A chain of folders deeper than paths or descriptors go (each level one
// folder named `name`, a file "f" at the levels asked for), made and removed
// through descriptors one level at a time, so that no full path is ever used.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>

namespace testsupport {

class DeepTree {
 public:
  DeepTree(const std::filesystem::path& top, int levels, const std::set<int>& filesAt,
           const std::string& content = "", std::string name = "d")
      : top_(top), levels_(levels), name_(std::move(name)) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 1; level <= levels && fd >= 0; ++level) {
      ::mkdirat(fd, name_.c_str(), 0755);
      const int next = ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
      if (fd >= 0 && filesAt.count(level)) {
        const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool wrote = file >= 0 && (content.empty() || ::write(file, content.data(), content.size()) ==
                                                                static_cast<ssize_t>(content.size()));
        if (file >= 0) ::close(file);
        if (!wrote) {
          ::close(fd);
          fd = -1;
        }
      }
    }
    ok_ = fd >= 0;
    if (fd >= 0) ::close(fd);
  }
  ~DeepTree() {
    int fd = Open(levels_);
    for (int level = levels_; level >= 1 && fd >= 0; --level) {
      ::unlinkat(fd, "f", 0);
      const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = parent;
      if (fd >= 0) ::unlinkat(fd, name_.c_str(), AT_REMOVEDIR);
    }
    if (fd >= 0) ::close(fd);
  }
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;

  bool ok() const { return ok_; }
  // The folder of `level` (0 the top) as a descriptor, or -1.
  int Open(int level) const {
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 1; i <= level && fd >= 0; ++i) {
      const int next = ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    return fd;
  }
  // A file's path below the top, as the scan tests name it.
  static std::string FileAt(int level) {
    std::string out;
    for (int i = 0; i < level; ++i) out += "d/";
    return out + "f";
  }

 private:
  std::filesystem::path top_;
  int levels_;
  std::string name_;
  bool ok_ = false;
};

}  // namespace testsupport
