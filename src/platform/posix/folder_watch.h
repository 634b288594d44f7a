#pragma once

// The watch of shown folders' trees over one inotify instance. The listing
// tells it of every folder the walk enters (before the folder is listed);
// the event loop drains the kernel's queue into its own between ticks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/arrivals.h"
#include "platform/file_identity.h"
#include "platform/posix/content_watch.h"

namespace platform::posix {

// The walk entered the folder held by `fd`; watched if a watch is running and
// the walk belongs to a shown folder. On a file system that may stop
// answering (`mayStop`) the watch is added by a reader process.
void FolderEntered(int fd, const std::string& path, const FileIdentity& identity,
                   const std::shared_ptr<const std::string>& top, bool mayStop);

class InotifyWatch final : public DrainedFolderWatch {
 public:
  // Arrivals waiting at once beyond `bound` are lost, and their shown
  // folders walked again. Fails when the kernel gives no instance.
  static constexpr std::size_t kBound = 262144;
  explicit InotifyWatch(std::size_t bound = kBound);
  ~InotifyWatch() override;
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  int Descriptor() const override { return fd_; }
  // Reads what the kernel has queued, without waiting.
  void Drain() override;
  std::size_t Watches() const { return records_.size(); }
  // Names moved away whose other half may still come.
  std::size_t Unpaired() const { return leaving_.size(); }

  void Begin(const std::filesystem::path& shown) override;
  void End() override;
  void Keep(std::span<const std::filesystem::path::string_type> shown) override;
  void Take() override;
  bool Next(Arrival& arrival) override;

  void Entered(int fd, const std::string& path, const FileIdentity& identity,
               const std::shared_ptr<const std::string>& top, bool mayStop);

 private:
  // A folder's path is kept as its name below its parent's watch, so that a
  // tree of any depth costs its names once; a record without a parent keeps
  // its whole path.
  struct Record {
    FileIdentity identity;
    int parent = -1;
    std::string name;
    std::shared_ptr<const std::string> top;
    std::vector<std::string> owners;  // the shown folders whose walks entered it
  };
  struct Waiting {
    int wd;
    bool folder;
    std::uint32_t at, length;  // the name in its block
    std::int32_t move = -1;    // a move to this name: its origin in `moves`
  };
  // Both paths as they were when it moved, so that moves taken together
  // follow one another.
  struct Move {
    std::uint32_t at, length, toAt, toLength;
    FileIdentity within;
  };
  // What waits, with each name once.
  struct Queue {
    std::vector<Waiting> items;
    std::string names;
    std::vector<Move> moves;
    std::vector<std::string> walkAgain;
  };
  // A name moved away whose other half (by cookie) has not come yet.
  struct Leaving {
    int wd;
    std::string name;
  };
  static constexpr std::size_t kLeaving = 1024;
  struct KeyHash {
    const Queue* q;
    std::size_t operator()(std::uint32_t i) const;
  };
  struct KeyEqual {
    const Queue* q;
    bool operator()(std::uint32_t a, std::uint32_t b) const;
  };

  void Event(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name);
  void Moved(int wd, std::uint32_t cookie, std::string_view name);
  void WalkAgain(const std::vector<std::string>& owners);
  void Forget(int wd);
  // The record's full path; nullopt where a folder above it is no longer watched.
  std::optional<std::string> PathOf(int wd) const;
  void SayPartial();
  // Whether the file `name` of `wd` waits as an arrival now.
  bool Waits(int wd, std::string_view name);

  int fd_ = -1;
  std::size_t bound_;
  std::unordered_map<int, Record> records_;
  Queue waiting_;
  std::unordered_set<std::uint32_t, KeyHash, KeyEqual> once_;
  Queue taken_;
  std::unordered_map<std::uint32_t, Leaving> leaving_;
  std::size_t next_ = 0, nextWalk_ = 0;
  // The shown folders the walk now works for, and whether the limit of
  // watches stopped it for them.
  std::vector<std::string> scope_;
  bool scopeFull_ = false;
  // The folders the walk is in, outermost first: watch and path length.
  std::vector<std::pair<int, std::size_t>> chain_;
  bool begun_ = false;                    // a walk began since the last Keep
  std::vector<std::string> shown_;        // as of the last Keep
  std::unordered_set<std::string> said_;  // told to be covered in part while shown
  std::unique_ptr<ContentWatch> content_;
};

}  // namespace platform::posix
