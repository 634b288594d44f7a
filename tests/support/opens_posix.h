#pragma once

// Counts opens through inotify, of the files in watched folders by name and
// of watched files themselves: how the tests see what the monitor opened
// without tracing it.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

namespace testsupport {

class Opens {
 public:
  Opens() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~Opens() { ::close(fd_); }
  Opens(const Opens&) = delete;
  Opens& operator=(const Opens&) = delete;

  // A folder (its entries are counted by name) or any other file (a FIFO,
  // a device: counted as itself).
  bool Watch(const std::filesystem::path& path) {
    const int wd = ::inotify_add_watch(fd_, path.c_str(), IN_OPEN);
    if (wd < 0) {
      ADD_FAILURE() << path << ": " << std::strerror(errno);
      return false;
    }
    watched_[wd] = path;
    return true;
  }
  int Of(const std::filesystem::path& file) {
    Drain();
    return counts_[file];
  }
  // How many files of `folder` were opened at all.
  int In(const std::filesystem::path& folder) {
    Drain();
    int n = 0;
    for (const auto& [file, count] : counts_)
      if (file.parent_path() == folder && count > 0) ++n;
    return n;
  }
  // Every open so far, of the watched folders themselves too.
  int Total() {
    Drain();
    return total_;
  }
  // Waits for the next opens, or at most `slice`.
  void Wait(std::chrono::milliseconds slice) {
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(slice.count()));
  }

 private:
  void Drain() {
    alignas(inotify_event) char b[65536];
    ssize_t n;
    while ((n = ::read(fd_, b, sizeof b)) > 0) {
      for (char* p = b; p < b + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if ((e->mask & IN_OPEN) != 0) {
          ++total_;
          if ((e->mask & IN_ISDIR) == 0) ++counts_[e->len > 0 ? watched_[e->wd] / e->name : watched_[e->wd]];
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
  }
  int fd_;
  int total_ = 0;
  std::map<int, std::filesystem::path> watched_;
  std::map<std::filesystem::path, int> counts_;
};

}  // namespace testsupport
