// ReadDirectoryChangesW, overlapped, one per shown folder and over its whole
// tree, so that every folder below is covered from before its listing. What
// completed is read at the tick; a report that did not fit the buffer walks
// the shown folder again.
#include "platform/win32/folder_watch.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "platform/failure.h"
#include "platform/win32/filesystem.h"
#include "platform/win32/requests.h"

namespace platform::win32native {

namespace {

constexpr ::DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                            FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
constexpr std::size_t kBufferDwords = 16384;  // 64 KiB, the most a network share takes

bool Has(const std::vector<std::wstring>& sorted, const std::wstring& s) {
  return std::binary_search(sorted.begin(), sorted.end(), s);
}

}  // namespace

void FolderEntered(const std::wstring& key) {
  // The one registry is the installed watch; a watch of another kind (a
  // test's) is told nothing of the walk's folders.
  if (auto* watch = dynamic_cast<DirectoryWatch*>(CurrentFolderWatch())) watch->Entered(key);
}

DirectoryWatch::DirectoryWatch(std::size_t bound) : bound_(bound) {}

DirectoryWatch::~DirectoryWatch() {
  // Never left installed once gone.
  if (CurrentFolderWatch() == this) SetFolderWatch(nullptr);
  for (auto& w : watches_) Stop(*w);
}

void DirectoryWatch::Begin(const std::filesystem::path& shown) { scope_ = shown.native(); }
void DirectoryWatch::End() { scope_.clear(); }

void DirectoryWatch::Entered(const std::wstring& key) {
  if (scope_.empty()) return;
  for (const auto& w : watches_)
    if (w->owner == scope_) return;
  auto w = std::make_unique<Watch>();
  w->owner = scope_;
  w->top = key;
  // The top folder's own path is the user's choice, as the walk takes it.
  const std::wstring path = key.size() == 2 && key[1] == L':' ? key + L"\\" : key;
  // Opened by a helper with the readers' patience: a share that stops
  // answering costs this watch only, never the window's thread.
  std::optional<win32native::UniqueHandle> dir = win32native::AskInTime<win32native::UniqueHandle>([path] {
    return win32native::UniqueHandle(win32native::Calls().createFile(
        path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  });
  if (!dir || !dir->Valid()) return;
  w->dir = dir->Release();
  w->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  w->buffer.resize(kBufferDwords);
  Start(*w);
  if (!w->pending) {
    Stop(*w);
    return;
  }
  watches_.push_back(std::move(w));
}

void DirectoryWatch::Start(Watch& w) {
  w.overlapped = ::OVERLAPPED{};
  w.overlapped.hEvent = w.event;
  if (w.event) ::ResetEvent(w.event);
  w.pending =
      ::ReadDirectoryChangesW(w.dir, w.buffer.data(), static_cast<::DWORD>(w.buffer.size() * sizeof(::DWORD)),
                              TRUE, kFilter, nullptr, &w.overlapped, nullptr) != 0;
}

void DirectoryWatch::Stop(Watch& w) {
  if (w.pending) {
    ::CancelIo(w.dir);
    ::DWORD bytes = 0;
    ::GetOverlappedResult(w.dir, &w.overlapped, &bytes, TRUE);  // the buffer is the system's until then
    w.pending = false;
  }
  if (w.dir != INVALID_HANDLE_VALUE) ::CloseHandle(w.dir);
  if (w.event) ::CloseHandle(w.event);
  w.dir = INVALID_HANDLE_VALUE;
  w.event = nullptr;
}

void DirectoryWatch::Poll() {
  for (auto it = watches_.begin(); it != watches_.end();) {
    Watch& w = **it;
    ::DWORD bytes = 0;
    if (w.pending && !::GetOverlappedResult(w.dir, &w.overlapped, &bytes, FALSE)) {
      const ::DWORD error = ::GetLastError();
      if (error == ERROR_IO_INCOMPLETE) {
        ++it;
        continue;
      }
      w.pending = false;
      if (error == ERROR_NOTIFY_ENUM_DIR) {
        WalkAgain(w.owner);
        Start(w);
      }
    } else if (w.pending) {
      w.pending = false;
      // Nothing reported: more changed than the buffer holds.
      if (bytes == 0)
        WalkAgain(w.owner);
      else
        Read(w, bytes);
      Start(w);
    }
    if (!w.pending) {
      // The folder went away: its watch with it.
      Stop(w);
      it = watches_.erase(it);
      continue;
    }
    ++it;
  }
}

void DirectoryWatch::Read(Watch& w, ::DWORD bytes) {
  const auto* base = reinterpret_cast<const unsigned char*>(w.buffer.data());
  // A record is as long as its name: the last one may be shorter than the struct.
  constexpr ::DWORD kHead = offsetof(::FILE_NOTIFY_INFORMATION, FileName);
  for (::DWORD at = 0; at + kHead <= bytes;) {
    const auto* info = reinterpret_cast<const ::FILE_NOTIFY_INFORMATION*>(base + at);
    if (info->FileNameLength > bytes - at - kHead) break;
    const std::wstring relative(info->FileName, info->FileNameLength / sizeof(wchar_t));
    if (!relative.empty()) {
      const bool added = info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_RENAMED_NEW_NAME;
      std::wstring path = w.top + L"\\" + relative;
      // The system gives a rename's two names one after the other.
      if (info->Action == FILE_ACTION_RENAMED_NEW_NAME && !w.leaving.empty() &&
          waiting_.items.size() < bound_)
        waiting_.items.push_back(Waiting{path, w.top, false, std::move(w.leaving)});
      w.leaving = info->Action == FILE_ACTION_RENAMED_OLD_NAME ? path : std::wstring();
      if (added || info->Action == FILE_ACTION_MODIFIED) Push(std::move(path), w, added);
    }
    if (info->NextEntryOffset == 0) break;
    at += info->NextEntryOffset;
  }
}

void DirectoryWatch::Push(std::wstring path, const Watch& w, bool added) {
  // A file that arrives again before it is checked waits in its first place.
  if (const auto it = once_.find(path); it != once_.end()) {
    waiting_.items[it->second].added = waiting_.items[it->second].added || added;
    return;
  }
  if (waiting_.items.size() >= bound_) {
    WalkAgain(w.owner);
    return;
  }
  once_.emplace(path, waiting_.items.size());
  waiting_.items.push_back(Waiting{std::move(path), w.top, added, {}});
}

void DirectoryWatch::WalkAgain(const std::wstring& owner) {
  if (std::find(waiting_.walkAgain.begin(), waiting_.walkAgain.end(), owner) == waiting_.walkAgain.end())
    waiting_.walkAgain.push_back(owner);
}

void DirectoryWatch::Keep(std::span<const std::filesystem::path::string_type> shown) {
  std::vector<std::wstring> now(shown.begin(), shown.end());
  std::sort(now.begin(), now.end());
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (Has(now, (*it)->owner)) {
      ++it;
      continue;
    }
    Stop(**it);
    it = watches_.erase(it);
  }
  std::erase_if(waiting_.walkAgain, [&](const std::wstring& o) { return !Has(now, o); });
  std::vector<std::wstring> tops;
  for (const auto& w : watches_) tops.push_back(w->top);
  // What waits from a folder no longer shown is dropped with its watch.
  std::erase_if(waiting_.items, [&](const Waiting& item) {
    return std::find(tops.begin(), tops.end(), item.top) == tops.end();
  });
  once_.clear();
  for (std::size_t i = 0; i < waiting_.items.size(); ++i)
    if (waiting_.items[i].from.empty()) once_.emplace(waiting_.items[i].path, i);
}

void DirectoryWatch::Take() {
  Poll();
  taken_ = std::move(waiting_);
  waiting_ = Queue{};
  once_.clear();
  next_ = nextWalk_ = 0;
  scope_.clear();
}

bool DirectoryWatch::Next(Arrival& arrival) {
  arrival = Arrival{};
  scope_.clear();
  while (next_ < taken_.items.size()) {
    const Waiting& item = taken_.items[next_++];
    const std::size_t slash = item.path.find_last_of(L'\\');
    const std::wstring parent = item.path.substr(0, slash);
    if (!item.from.empty()) {
      arrival.kind = Arrival::Kind::kMoved;
      arrival.path = item.from;
      arrival.to = item.path;
      if (const std::unique_ptr<Folder> within = ReopenFolder(item.top, parent, {}))
        arrival.within = within->Identity();
      return true;
    }
    const ::DWORD attributes = ::GetFileAttributesW(item.path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A folder written to is one whose files changed; those come by themselves.
      if (!item.added) continue;
      arrival.folder = ReopenFolder(item.top, parent, {});
      if (!arrival.folder) continue;
      arrival.kind = Arrival::Kind::kFolder;
      arrival.path = item.path;
      return true;
    }
    // The files that came one after another in one folder, in one go.
    std::wstring names = item.path.substr(slash + 1);
    names.push_back(L'\0');
    while (next_ < taken_.items.size()) {
      const Waiting& more = taken_.items[next_];
      const std::size_t s = more.path.find_last_of(L'\\');
      if (!more.from.empty() || more.top != item.top || more.path.compare(0, s, parent) != 0 ||
          s != parent.size())
        break;
      const ::DWORD a = ::GetFileAttributesW(more.path.c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) break;
      names.append(more.path, s + 1);
      names.push_back(L'\0');
      ++next_;
    }
    arrival.folder = ReopenFolder(item.top, parent, std::move(names));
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

}  // namespace platform::win32native
