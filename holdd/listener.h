#pragma once

// The fanotify group and its listener. The listener answers each permission
// event at once from the table in memory: the holders of the file and the
// service itself are allowed, every other process is denied. It never waits
// on a client, a file system, a lease or the log, and no event is let
// through because a queue was full.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "holdproto/unique_fd.h"

namespace holdd {

struct FileKey {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const FileKey&) const = default;
};

// Refusals go to standard error through a bounded queue: a full queue counts
// what it drops instead of waiting.
class RefusalLog {
 public:
  RefusalLog();
  ~RefusalLog();
  void Refused(pid_t pid, const char* process, bool exec, const char* file);  // never blocks

 private:
  struct Entry {
    pid_t pid;
    bool exec;
    char process[17];
    char file[240];
  };
  void Run();
  static constexpr std::size_t kSize = 256;
  std::mutex mutex_;
  std::condition_variable wake_;
  Entry ring_[kSize];
  std::size_t head_ = 0, count_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
  bool stop_ = false;
  std::thread thread_;
};

class Listener {
 public:
  ~Listener();
  // False, with the kernel's reason, when there is no group to be had; the
  // listener then refuses every Add with that reason, so that the service
  // can stay up and say why instead of exiting into a restart loop.
  bool Start(std::string* why);
  // Makes `holder` a holder of the file behind `fd`, marking the inode for
  // its first holder. `holderPidfd` identifies the holder's process from
  // then on (a pid number can be taken over once it dies); it stays the
  // caller's and must stay open until Remove returns. False, with the
  // reason, when the kernel refuses.
  bool Add(int fd, FileKey key, pid_t holder, int holderPidfd, std::string* why);
  void Remove(FileKey key, pid_t holder);

 private:
  struct Holder {
    pid_t pid = 0;
    int pidfd = -1;
    std::uint64_t pidIno = 0;  // the process's identity where pidfds have one (pidfs), else 0
  };
  struct Held {
    holdproto::UniqueFd fd;  // kept to remove the mark again
    std::vector<Holder> holders;
    std::string name;
  };
  void Run();
  void Answer(int fd, std::uint64_t mask, pid_t pid, int eventPidfd);
  static bool IsHolder(const Holder& h, pid_t pid, int eventPidfd);

  holdproto::UniqueFd fan_, stop_;
  pid_t self_ = 0;
  std::string noGroup_;             // why there is no group; empty while there is one
  bool markRefusalLogged_ = false;  // under mutex_
  std::mutex mutex_;                // held for table look-ups and updates only, never across a call
  std::map<FileKey, Held> held_;
  std::set<std::pair<FileKey, pid_t>> logged_;  // listener thread only
  RefusalLog log_;
  std::thread thread_;
};

}  // namespace holdd
