// A change is keyed by its folder's watch and its name, so that however many
// times a file is written between two checks it waits once; its timer goes
// off a second after its first change and is set again while it keeps
// changing, at most until three seconds after the first. A linked file's
// own watch is added by the reader thread that found it, on the descriptor
// it read, before it reads: a write after its read is always seen.
#include "platform/posix/content_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/runtime.h"

namespace platform::posix {

namespace {

constexpr std::uint32_t kFileMask = IN_MODIFY | IN_CLOSE_WRITE;

std::mutex& LiveMutex() {
  static std::mutex m;
  return m;
}
ContentWatch* live = nullptr;    // under LiveMutex()
std::uint64_t liveInstance = 0;  // which one it is, under LiveMutex()

}  // namespace

void LinkedFileRead(int fd, const FileIdentity& folder, const char* name) {
  const std::lock_guard lock(LiveMutex());
  if (live != nullptr) live->Read(fd, folder, name);
}

int LinkedFileInotify(std::uint32_t& mask, std::uint64_t& instance) {
  const std::lock_guard lock(LiveMutex());
  mask = kFileMask;
  instance = liveInstance;
  return live != nullptr ? ::fcntl(live->Descriptor(), F_DUPFD_CLOEXEC, 0) : -1;
}

void LinkedFileWatched(std::uint64_t instance, int wd, const FileIdentity& folder, const char* name) {
  const std::lock_guard lock(LiveMutex());
  // A watch of an instance gone since is gone with it.
  if (live != nullptr && instance == liveInstance) live->LinkWatched(wd, folder, name);
}

ContentWatch::ContentWatch(int inotify, std::size_t bound, Watched watched, std::size_t linkBound)
    : fd_(inotify), bound_(bound), linkBound_(linkBound), watched_(std::move(watched)) {
  const std::lock_guard lock(LiveMutex());
  live = this;
  ++liveInstance;
}

ContentWatch::~ContentWatch() {
  const std::lock_guard lock(LiveMutex());
  if (live == this) live = nullptr;
}

const std::string& ContentWatch::Key(int wd, std::string_view name) {
  key_.assign(reinterpret_cast<const char*>(&wd), sizeof wd);
  key_.append(name);
  return key_;
}

void ContentWatch::Folder(int wd, const FileIdentity& identity) {
  folders_[identity] = wd;
  // Folders removed or moved leave their entries; cleaned up as they grow.
  if (folders_.size() > 2 * foldersKept_ + 1024) {
    std::erase_if(folders_, [&](const auto& f) { return !watched_(f.second, f.first); });
    foldersKept_ = folders_.size();
  }
}

bool ContentWatch::Changed(int wd, std::string_view name) {
  const Clock::time_point now = Clock::now();
  const auto it = changes_.find(Key(wd, name));
  if (it != changes_.end()) {
    if (it->second.closed)
      it->second = Change{now, now, false};
    else
      it->second.last = now;
    return true;
  }
  if (changes_.size() >= bound_) return false;
  auto& entry = *changes_.emplace(key_, Change{now, now, false}).first;
  timers_.emplace(now + kQuiet, &entry);
  return true;
}

void ContentWatch::Closed(int wd, std::string_view name) {
  if (changes_.empty()) return;
  const auto it = changes_.find(Key(wd, name));
  if (it != changes_.end()) it->second.closed = true;
}

void ContentWatch::Due(const std::function<void(int, std::string_view)>& due) {
  const Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.top().first <= now) {
    auto* entry = timers_.top().second;
    timers_.pop();
    const Change& c = entry->second;
    if (!c.closed && now - c.last < kQuiet && now - c.first < kMost) {
      timers_.emplace(std::min(c.last + kQuiet, c.first + kMost), entry);
      continue;
    }
    const bool check = !c.closed;
    const std::string key = entry->first;
    changes_.erase(key);
    if (!check) continue;
    int wd = 0;
    std::memcpy(&wd, key.data(), sizeof wd);
    due(wd, std::string_view(key).substr(sizeof wd));
  }
  bool say = false;
  {
    const std::lock_guard lock(mutex_);
    say = full_ && !said_;
    said_ = said_ || full_;
  }
  if (say)
    Warn("only " + std::to_string(linkBound_) +
         " files with more than one link are watched for writes through their other names; such writes to "
         "the others are not seen");
}

void ContentWatch::Read(int fd, const FileIdentity& folder, const char* name) {
  const std::lock_guard lock(mutex_);
  if (links_.size() >= linkBound_) {
    full_ = true;
    return;
  }
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const int wd = ::inotify_add_watch(fd_, self, kFileMask);
  if (wd < 0) {
    if (errno == ENOSPC) full_ = true;
    return;
  }
  // The same file found by another name is watched at the name found last.
  links_[wd] = Link{folder, name, -1};
}

void ContentWatch::LinkWatched(int wd, const FileIdentity& folder, const char* name) {
  const std::lock_guard lock(mutex_);
  if (wd < 0) {
    if (wd == -ENOSPC) full_ = true;
    return;
  }
  if (links_.size() >= linkBound_ && !links_.contains(wd)) {
    full_ = true;
    ::inotify_rm_watch(fd_, wd);
    return;
  }
  links_[wd] = Link{folder, name, -1};
}

bool ContentWatch::Resolve(Link& link) {
  if (link.wd >= 0 && watched_(link.wd, link.folder)) return true;
  const auto f = folders_.find(link.folder);
  if (f == folders_.end() || !watched_(f->second, link.folder)) return false;
  link.wd = f->second;
  return true;
}

void ContentWatch::Unwatch(std::unordered_map<int, Link>::iterator it) {
  ::inotify_rm_watch(fd_, it->first);
  links_.erase(it);
}

bool ContentWatch::Place(int wd, int& folder, std::string& name) {
  const std::lock_guard lock(mutex_);
  const auto it = links_.find(wd);
  if (it == links_.end()) return false;
  if (!Resolve(it->second)) {
    Unwatch(it);
    return false;
  }
  folder = it->second.wd;
  name = it->second.name;
  return true;
}

void ContentWatch::Ignored(int wd) {
  const std::lock_guard lock(mutex_);
  links_.erase(wd);
}

void ContentWatch::Prune() {
  const std::lock_guard lock(mutex_);
  for (auto it = links_.begin(); it != links_.end();) {
    const auto at = it++;
    if (!Resolve(at->second)) Unwatch(at);
  }
  if (links_.size() < linkBound_) full_ = said_ = false;
}

std::size_t ContentWatch::FileWatches() {
  const std::lock_guard lock(mutex_);
  return links_.size();
}

}  // namespace platform::posix
