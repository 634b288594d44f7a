#pragma once

// The least a scan can do: the listing, and per file one stat, one open, two
// 203-byte reads at the fingerprint's offsets and one close. The scanner's
// figures are given as multiples of these loops.

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline unsigned char bareWindow[203];

// The two reads of one file; false when it cannot be opened.
inline bool BareFile(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const bool longFile = st.st_size >= 4520;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  [[maybe_unused]] ssize_t n = ::pread(fd, bareWindow, sizeof bareWindow, longFile ? 3910 : 0);
  n = ::pread(fd, bareWindow, sizeof bareWindow, longFile ? 4310 : 400);
  ::close(fd);
  return true;
}

// readdir with the entry types the kernel gives, recursing into folders.
inline std::int64_t BareReaddirWalk(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> subs;
  std::int64_t files = 0;
  std::string path;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    path.assign(folder).append("/").append(name);
    if (entry->d_type == DT_DIR)
      subs.push_back(path);
    else if (entry->d_type == DT_REG && BareFile(path.c_str()))
      ++files;
  }
  ::closedir(dir);
  for (const std::string& sub : subs) files += BareReaddirWalk(sub);
  return files;
}

// nftw without following links, then the same per file.
inline std::int64_t bareNftwFiles = 0;
inline std::int64_t BareNftwWalk(const std::string& folder) {
  bareNftwFiles = 0;
  ::nftw(
      folder.c_str(),
      [](const char* path, const struct stat*, int type, FTW*) {
        if (type == FTW_F && BareFile(path)) ++bareNftwFiles;
        return 0;
      },
      64, FTW_PHYS);
  return bareNftwFiles;
}

// The same walk with the per-file work on `readers` threads: nftw lists,
// the threads take the files in turn, so that that many reads are in
// flight; the limit of a scan that reads ahead.
inline std::int64_t BareInFlightWalk(const std::string& folder, int readers) {
  static std::mutex mutex;
  static std::condition_variable changed;
  static std::deque<std::string> queue;
  static bool listed;
  static std::atomic<std::int64_t> files;
  listed = false;
  files = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i)
    threads.emplace_back([] {
      thread_local unsigned char window[203];
      for (;;) {
        std::string path;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [] { return !queue.empty() || listed; });
          if (queue.empty()) return;
          path = std::move(queue.front());
          queue.pop_front();
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const bool longFile = st.st_size >= 4520;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        [[maybe_unused]] ssize_t n = ::pread(fd, window, sizeof window, longFile ? 3910 : 0);
        n = ::pread(fd, window, sizeof window, longFile ? 4310 : 400);
        ::close(fd);
        ++files;
      }
    });
  ::nftw(
      folder.c_str(),
      [](const char* path, const struct stat*, int type, FTW*) {
        if (type == FTW_F) {
          const std::lock_guard lock(mutex);
          queue.emplace_back(path);
          changed.notify_one();
        }
        return 0;
      },
      64, FTW_PHYS);
  {
    const std::lock_guard lock(mutex);
    listed = true;
    changed.notify_all();
  }
  for (std::thread& t : threads) t.join();
  return files;
}

}  // namespace bench
