// One inotify instance for every watched folder. A watch is added on the
// folder's own handle (through /proc/self/fd), so it is on the folder the
// walk holds, never on one swapped in at its path; a file that arrives is
// opened later through the folder reopened from its top folder without
// following a link and only while it is still the same folder.
#include "platform/posix/folder_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include "platform/codepage.h"
#include "platform/failure.h"
#include "platform/posix/filesystem.h"
#include "platform/posix/folder_steps.h"
#include "platform/posix/unique_fd.h"
#include "platform/runtime.h"

namespace platform::posix {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

unsigned long long KernelLimit() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  unsigned long long n = 0;
  return (in >> n) ? n : 0;
}

bool Has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

void AddOnce(std::vector<std::string>& list, const std::string& s) {
  if (!Has(list, s)) list.push_back(s);
}

std::string Joined(std::string folder, std::string_view name) {
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  folder.append(name);
  return folder;
}

}  // namespace

void FolderEntered(int fd, const std::string& path, const FileIdentity& identity,
                   const std::shared_ptr<const std::string>& top, bool mayStop) {
  // The one registry is the installed watch; a watch of another kind (a
  // test's) is told nothing of the walk's handles.
  if (auto* watch = dynamic_cast<InotifyWatch*>(CurrentFolderWatch()))
    watch->Entered(fd, path, identity, top, mayStop);
}

std::size_t InotifyWatch::KeyHash::operator()(std::uint32_t i) const {
  const Waiting& w = q->items[i];
  const std::string_view name(q->names.data() + w.at, w.length);
  return std::hash<std::string_view>{}(name) ^ (static_cast<std::size_t>(w.wd) * 2654435761u) ^
         (w.folder ? 1u : 0u);
}

bool InotifyWatch::KeyEqual::operator()(std::uint32_t a, std::uint32_t b) const {
  const Waiting& x = q->items[a];
  const Waiting& y = q->items[b];
  return x.wd == y.wd && x.folder == y.folder && x.length == y.length &&
         std::memcmp(q->names.data() + x.at, q->names.data() + y.at, x.length) == 0;
}

InotifyWatch::InotifyWatch(std::size_t bound)
    : bound_(bound), once_(64, KeyHash{&waiting_}, KeyEqual{&waiting_}) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) Fail(std::string("inotify: ") + std::strerror(errno));
  content_ = std::make_unique<ContentWatch>(fd_, bound_, [this](int wd, const FileIdentity& identity) {
    const auto it = records_.find(wd);
    return it != records_.end() && it->second.identity == identity;
  });
}

InotifyWatch::~InotifyWatch() {
  // Never left installed once gone.
  if (CurrentFolderWatch() == this) SetFolderWatch(nullptr);
  content_.reset();
  ::close(fd_);
}

void InotifyWatch::Begin(const std::filesystem::path& shown) {
  scope_.assign(1, shown.native());
  chain_.clear();
  scopeFull_ = false;
  begun_ = true;
}

void InotifyWatch::End() {
  scope_.clear();
  chain_.clear();
  scopeFull_ = false;
}

void InotifyWatch::Entered(int fd, const std::string& path, const FileIdentity& identity,
                           const std::shared_ptr<const std::string>& top, bool mayStop) {
  // Once the limit stopped this walk it is not asked again for every folder.
  if (scope_.empty() || scopeFull_ || !top) return;
  int wd = -1;
  if (mayStop) {
    // On the same instance, by a process of its own: the add looks at the
    // folder, which its file system may never answer.
    struct Watch {
      UniqueFd folder, inotify;
      int wd = -EAGAIN;
    };
    auto w = std::make_shared<Watch>();
    w->folder = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    w->inotify = UniqueFd(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (!w->folder || !w->inotify) return;
    if (!AskReader(identity.device, PathToLine(path.empty() ? "/" : path), [w](ReaderProcess& p) {
          if (!p.Watch(w->inotify.get(), w->folder.get(), kMask, w->wd)) w->wd = -EAGAIN;
        }))
      return;
    wd = w->wd;
    if (wd < 0) errno = -wd;
  } else {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    wd = ::inotify_add_watch(fd_, self, kMask);
    // Without /proc, by the path the walk holds it at; a folder swapped in
    // meanwhile is refused when its arrivals are opened.
    if (wd < 0 && errno == ENOENT)
      wd = ::inotify_add_watch(fd_, path.empty() ? "/" : path.c_str(), kMask | IN_DONT_FOLLOW);
  }
  if (wd < 0) {
    if (errno == ENOSPC) {
      scopeFull_ = true;
      SayPartial();
    }
    return;
  }
  // The walk enters folders depth first: the parent is the innermost folder
  // of the chain that ends where this path's last name begins.
  const std::size_t slash = path.rfind('/');
  while (!chain_.empty() && (slash == std::string::npos || chain_.back().second > slash)) chain_.pop_back();
  int parent = -1;
  if (slash != std::string::npos && !chain_.empty() && chain_.back().second == slash &&
      chain_.back().first != wd) {
    const auto up = records_.find(chain_.back().first);
    // The parent's own last name must be the one before this one.
    const std::size_t before = path.rfind('/', slash == 0 ? 0 : slash - 1);
    if (up != records_.end() &&
        (up->second.parent < 0
             ? up->second.name == std::string_view(path).substr(0, slash)
             : before != std::string::npos &&
                   up->second.name == std::string_view(path).substr(before + 1, slash - before - 1)))
      parent = chain_.back().first;
  }
  chain_.emplace_back(wd, path.size());
  Record& r = records_[wd];
  r.identity = identity;
  r.parent = parent;
  r.name = parent < 0 ? path : path.substr(slash + 1);
  r.top = top;
  for (const std::string& owner : scope_) AddOnce(r.owners, owner);
  content_->Folder(wd, identity);
}

void InotifyWatch::SayPartial() {
  for (const std::string& owner : scope_) {
    if (!said_.insert(owner).second) continue;
    const unsigned long long limit = KernelLimit();
    Warn("only part of " + PathToLine(owner) +
         " is watched for files that arrive: the limit of inotify watches is reached; to raise it, as root: "
         "sysctl fs.inotify.max_user_watches=" +
         std::to_string(limit > 0 ? 2 * limit : 1048576ULL));
  }
}

void InotifyWatch::Drain() {
  alignas(inotify_event) char buffer[65536];
  // Bounded, so that a folder filling without pause cannot keep the loop here.
  for (int round = 0; round < 64; ++round) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return;
    for (const char* p = buffer; p < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      const std::string_view name =
          e->len > 0 ? std::string_view(e->name, ::strnlen(e->name, e->len)) : std::string_view();
      Event(e->wd, e->mask, e->cookie, name);
      p += sizeof(inotify_event) + e->len;
    }
  }
}

void InotifyWatch::Event(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name) {
  if (mask & IN_Q_OVERFLOW) {
    // The kernel lost events of any folder: every shown folder is walked again.
    for (const auto& [w, r] : records_) WalkAgain(r.owners);
    return;
  }
  if (mask & IN_IGNORED) {
    records_.erase(wd);
    content_->Ignored(wd);
    return;
  }
  const auto it = records_.find(wd);
  if (it == records_.end()) {
    // A linked file's own watch: as if written at the name it was found by.
    int folder = -1;
    std::string file;
    if (content_->Place(wd, folder, file)) Event(folder, mask & (IN_MODIFY | IN_CLOSE_WRITE), 0, file);
    return;
  }
  if (mask & IN_MOVE_SELF) {
    // Moved out, or renamed inside the tree, where its new name arrives as
    // a folder and is walked and watched again.
    Forget(wd);
    return;
  }
  if (name.empty()) return;
  if (mask & IN_MODIFY) {
    // Its arrival, checked after this change, covers it already.
    if (!(mask & IN_ISDIR) && !Waits(wd, name) && !content_->Changed(wd, name)) WalkAgain(it->second.owners);
    return;
  }
  if (mask & IN_MOVED_FROM) {
    // Moves out of the trees never pair: the oldest are let go.
    if (leaving_.size() >= kLeaving) leaving_.clear();
    leaving_[cookie] = Leaving{wd, std::string(name)};
    return;
  }
  if (!(mask & (IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE))) return;
  if (mask & IN_CLOSE_WRITE) content_->Closed(wd, name);
  if (mask & IN_MOVED_TO) Moved(wd, cookie, name);
  if (waiting_.items.size() >= bound_) {
    WalkAgain(it->second.owners);
    return;
  }
  const auto index = static_cast<std::uint32_t>(waiting_.items.size());
  waiting_.items.push_back(Waiting{wd, (mask & IN_ISDIR) != 0,
                                   static_cast<std::uint32_t>(waiting_.names.size()),
                                   static_cast<std::uint32_t>(name.size())});
  waiting_.names.append(name);
  // A file that arrives again before it is checked waits in its first place.
  if (!once_.insert(index).second) {
    waiting_.names.resize(waiting_.items.back().at);
    waiting_.items.pop_back();
  }
}

bool InotifyWatch::Waits(int wd, std::string_view name) {
  if (waiting_.items.empty()) return false;
  const auto index = static_cast<std::uint32_t>(waiting_.items.size());
  waiting_.items.push_back(Waiting{wd, false, static_cast<std::uint32_t>(waiting_.names.size()),
                                   static_cast<std::uint32_t>(name.size())});
  waiting_.names.append(name);
  const bool waits = once_.find(index) != once_.end();
  waiting_.names.resize(waiting_.items.back().at);
  waiting_.items.pop_back();
  return waits;
}

// The other half of a move within the watched trees: handed out in its
// place among the arrivals, so that a row follows its file.
void InotifyWatch::Moved(int wd, std::uint32_t cookie, std::string_view name) {
  const auto from = leaving_.find(cookie);
  if (from == leaving_.end()) return;
  const Leaving left = std::move(from->second);
  leaving_.erase(from);
  const std::optional<std::string> fromFolder = PathOf(left.wd), toFolder = PathOf(wd);
  if (!fromFolder || !toFolder || waiting_.items.size() >= bound_) return;
  Move m{static_cast<std::uint32_t>(waiting_.names.size()), 0, 0, 0, records_[wd].identity};
  waiting_.names.append(Joined(*fromFolder, left.name));
  m.length = static_cast<std::uint32_t>(waiting_.names.size()) - m.at;
  m.toAt = static_cast<std::uint32_t>(waiting_.names.size());
  waiting_.names.append(Joined(*toFolder, name));
  m.toLength = static_cast<std::uint32_t>(waiting_.names.size()) - m.toAt;
  waiting_.moves.push_back(m);
  waiting_.items.push_back(Waiting{wd, false, 0, 0, static_cast<std::int32_t>(waiting_.moves.size() - 1)});
}

void InotifyWatch::WalkAgain(const std::vector<std::string>& owners) {
  for (const std::string& owner : owners) AddOnce(waiting_.walkAgain, owner);
}

std::optional<std::string> InotifyWatch::PathOf(int wd) const {
  std::vector<const std::string*> names;
  for (int at = wd;;) {
    const auto it = records_.find(at);
    if (it == records_.end()) return std::nullopt;
    names.push_back(&it->second.name);
    if (it->second.parent < 0) break;
    at = it->second.parent;
    if (names.size() > records_.size()) return std::nullopt;  // never a loop
  }
  std::string path = *names.back();
  for (auto n = names.rbegin() + 1; n != names.rend(); ++n) {
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(**n);
  }
  return path;
}

// The folder and every watched folder below it, found through the parent
// links (each record looked at once) and, for records that keep their whole
// path, by that path.
void InotifyWatch::Forget(int wd) {
  const std::optional<std::string> path = PathOf(wd);
  std::unordered_map<int, bool> below{{wd, true}};
  std::vector<int> up;
  for (const auto& [w, r] : records_) {
    up.clear();
    bool is = false;
    for (int at = w;;) {
      if (const auto known = below.find(at); known != below.end()) {
        is = known->second;
        break;
      }
      up.push_back(at);
      const auto it = records_.find(at);
      if (it == records_.end()) break;
      if (it->second.parent < 0) {
        const std::string& p = it->second.name;
        is = path && (p == *path || (p.size() > path->size() && p.compare(0, path->size(), *path) == 0 &&
                                     p[path->size()] == '/'));
        break;
      }
      at = it->second.parent;
      if (up.size() > records_.size()) break;
    }
    for (const int u : up) below[u] = is;
  }
  for (auto it = records_.begin(); it != records_.end();) {
    if (below[it->first]) {
      ::inotify_rm_watch(fd_, it->first);
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  chain_.clear();
}

void InotifyWatch::Keep(std::span<const std::filesystem::path::string_type> shown) {
  std::vector<std::string> now(shown.begin(), shown.end());
  std::sort(now.begin(), now.end());
  now.erase(std::unique(now.begin(), now.end()), now.end());
  // Most ticks change nothing; those cost one comparison of the lists.
  if (now == shown_ && !begun_) return;
  begun_ = false;
  for (auto it = records_.begin(); it != records_.end();) {
    auto& owners = it->second.owners;
    std::erase_if(owners,
                  [&](const std::string& o) { return !std::binary_search(now.begin(), now.end(), o); });
    if (owners.empty()) {
      ::inotify_rm_watch(fd_, it->first);
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(waiting_.walkAgain,
                [&](const std::string& o) { return !std::binary_search(now.begin(), now.end(), o); });
  std::erase_if(said_, [&](const std::string& o) { return !std::binary_search(now.begin(), now.end(), o); });
  content_->Prune();
  shown_ = std::move(now);
}

void InotifyWatch::Take() {
  Drain();
  // Changes quiet long enough, or changing too long, wait as if closed.
  content_->Due([this](int wd, std::string_view name) { Event(wd, IN_CLOSE_WRITE, 0, name); });
  taken_ = std::move(waiting_);
  waiting_ = Queue{};
  once_.clear();
  next_ = nextWalk_ = 0;
  scope_.clear();
  chain_.clear();
}

bool InotifyWatch::Next(Arrival& arrival) {
  scope_.clear();
  scopeFull_ = false;
  chain_.clear();
  arrival = Arrival{};
  while (next_ < taken_.items.size()) {
    const Waiting w = taken_.items[next_++];
    if (w.move >= 0) {
      const Move& m = taken_.moves[static_cast<std::size_t>(w.move)];
      arrival.kind = Arrival::Kind::kMoved;
      arrival.path = std::string_view(taken_.names.data() + m.at, m.length);
      arrival.to = std::string_view(taken_.names.data() + m.toAt, m.toLength);
      arrival.within = m.within;
      return true;
    }
    const auto it = records_.find(w.wd);
    if (it == records_.end()) continue;
    const Record& r = it->second;
    const std::optional<std::string> path = PathOf(w.wd);
    if (!path) continue;
    const std::string_view name(taken_.names.data() + w.at, w.length);
    if (w.folder) {
      arrival.folder = ReopenFolder(r.top, *path, r.identity, {});
      if (!arrival.folder) continue;
      arrival.kind = Arrival::Kind::kFolder;
      arrival.path = Joined(*path, name);
      scope_ = r.owners;
      return true;
    }
    // The files that came one after another in one folder, in one go.
    std::string names(name);
    names.push_back('\0');
    while (next_ < taken_.items.size() && taken_.items[next_].wd == w.wd && !taken_.items[next_].folder &&
           taken_.items[next_].move < 0) {
      const Waiting& more = taken_.items[next_++];
      names.append(taken_.names, more.at, more.length);
      names.push_back('\0');
    }
    arrival.folder = ReopenFolder(r.top, *path, r.identity, std::move(names));
    if (!arrival.folder) continue;
    arrival.kind = Arrival::Kind::kFiles;
    return true;
  }
  if (nextWalk_ < taken_.walkAgain.size()) {
    arrival.kind = Arrival::Kind::kWalkAgain;
    arrival.path = taken_.walkAgain[nextWalk_++];
    return true;
  }
  return false;
}

}  // namespace platform::posix

namespace platform {

std::unique_ptr<DrainedFolderWatch> CreateDrainedFolderWatch() {
  return std::make_unique<posix::InotifyWatch>();
}

}  // namespace platform
