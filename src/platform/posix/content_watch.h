#pragma once

// Changes of a watched file's content that end in no close: a file written
// and kept open, truncated by name or changed by fallocate is checked once it
// has been quiet for a second, and at least every three seconds while it
// keeps changing. A regular file with more than one link is watched on its
// own inode as well, so that a write through a name outside the shown tree is
// seen at the name it was found by.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file_identity.h"

namespace platform::posix {

// A reader thread opened the regular file `fd`, named `name` in the folder
// `folder`, and found more than one link to it.
void LinkedFileRead(int fd, const FileIdentity& folder, const char* name);
// For a reader process, which watches such a file itself: a duplicate of
// the inotify instance (the caller's to close; -1 without one), the mask a
// file's watch takes and which instance it is; and the watch `wd` it added
// (-errno where it failed) for the file `name` of `folder`.
int LinkedFileInotify(std::uint32_t& mask, std::uint64_t& instance);
void LinkedFileWatched(std::uint64_t instance, int wd, const FileIdentity& folder, const char* name);

class ContentWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kQuiet = std::chrono::seconds(1);
  static constexpr Clock::duration kMost = std::chrono::seconds(3);
  // Files watched on their own inode at once, beside the folders.
  static constexpr std::size_t kLinkBound = 4096;
  // Whether the folder watch `wd` stands for the folder `identity` now.
  using Watched = std::function<bool(int wd, const FileIdentity& identity)>;

  // Over the inotify instance `inotify`, which must outlive it (reader
  // threads add watches to it until it is gone); at most `bound` changed
  // files wait at once.
  ContentWatch(int inotify, std::size_t bound, Watched watched, std::size_t linkBound = kLinkBound);
  ~ContentWatch();
  ContentWatch(const ContentWatch&) = delete;
  ContentWatch& operator=(const ContentWatch&) = delete;

  // The folder watch `wd` was added for the folder `identity`.
  void Folder(int wd, const FileIdentity& identity);
  // The file `name` of the folder watch `wd` was changed; false where
  // `bound` changed files wait already (the caller walks its folder again).
  bool Changed(int wd, std::string_view name);
  // The file was closed after writing: the arrival that follows checks it.
  void Closed(int wd, std::string_view name);
  // The folder watch and name that the file watch `wd` stands for; false
  // where `wd` is no file watch or its folder is no longer watched.
  bool Place(int wd, int& folder, std::string& name);
  // The kernel dropped the watch `wd`.
  void Ignored(int wd);
  // Calls due(wd, name) for each change due now, and says once when the
  // bound of file watches was reached.
  void Due(const std::function<void(int wd, std::string_view name)>& due);
  // Drops the file watches whose folders are no longer watched.
  void Prune();

  std::size_t Waiting() const { return changes_.size(); }
  std::size_t FileWatches();

  // Called by LinkedFileRead on a reader thread.
  void Read(int fd, const FileIdentity& folder, const char* name);
  // Called by LinkedFileWatched: a reader process added the watch `wd`.
  void LinkWatched(int wd, const FileIdentity& folder, const char* name);
  int Descriptor() const { return fd_; }

 private:
  struct Change {
    Clock::time_point first, last;
    bool closed = false;  // since the last change: nothing left to check
  };
  struct Link {
    FileIdentity folder;
    std::string name;
    int wd = -1;  // the folder's watch, once looked up
  };
  struct IdentityHash {
    std::size_t operator()(const FileIdentity& id) const {
      return std::hash<std::uint64_t>{}(id.inode) ^ (std::hash<std::uint64_t>{}(id.device) << 1);
    }
  };
  using Changes = std::unordered_map<std::string, Change>;
  using Timer = std::pair<Clock::time_point, Changes::value_type*>;
  struct Later {
    bool operator()(const Timer& a, const Timer& b) const { return a.first > b.first; }
  };

  const std::string& Key(int wd, std::string_view name);
  // The folder watch the link is in, looked up again where it changed.
  bool Resolve(Link& link);
  void Unwatch(std::unordered_map<int, Link>::iterator it);

  int fd_ = -1;
  std::size_t bound_, linkBound_;
  Watched watched_;
  // Each change has exactly one timer; a change goes only when its timer does.
  Changes changes_;
  std::priority_queue<Timer, std::vector<Timer>, Later> timers_;
  std::string key_;
  std::unordered_map<FileIdentity, int, IdentityHash> folders_;
  std::size_t foldersKept_ = 0;  // the folders' count after the last clean-up
  // Shared with the reader threads.
  std::mutex mutex_;
  std::unordered_map<int, Link> links_;
  bool full_ = false, said_ = false;
};

}  // namespace platform::posix
