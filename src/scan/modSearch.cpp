#include "scan/modSearch.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "detect/modDB.h"
#include "detect/modMei.h"
#include "platform/arrivals.h"
#include "platform/codepage.h"
#include "platform/failure.h"
#include "platform/read_ahead.h"
#include "platform/runtime.h"

namespace modSearch {

namespace {

platform::FileSystemObject& CurrentFSO() {
  State& s = state();
  if (!s.FSO) platform::Fail("Object variable not set: FSO");
  return *s.FSO;
}

// The folders a scan enters belong to its shown folder, for the watch of
// what arrives in them.
class WatchScope {
 public:
  explicit WatchScope(const std::filesystem::path& shown) : watch_(platform::CurrentFolderWatch()) {
    if (watch_) watch_->Begin(shown);
  }
  ~WatchScope() {
    if (watch_) watch_->End();
  }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

 private:
  platform::FolderWatch* watch_;
};

}  // namespace

State& state() {
  static State s;
  return s;
}

void Reset() { state() = State{}; }

void ScanFolder(const std::filesystem::path& path, platform::AlertWindow& form) {
  // The one before is released only once the new one is there.
  state().FSO = platform::CreateFileSystemObject();
  const WatchScope watching(path);
  ScanFiles(path, form);
  ScanSubFolders(path, form);
}

void ScanFiles(const std::filesystem::path& path, platform::AlertWindow& form) {
  ScanFilesOf(*CurrentFSO().GetFolder(path), form);
}

void ScanFilesOf(platform::Folder& folder, platform::AlertWindow& form) {
  // The listing is kept compactly and each path made in its turn: a folder
  // of a million files costs about its names' bytes.
  const platform::FileList files = folder.ListFiles();
  // The files' bytes are read ahead of their turns off the window's thread,
  // through the folder's handle; a listing without one reads each at its turn.
  const std::unique_ptr<platform::ReadAhead> ahead =
      platform::ReadAhead::Start(folder, files, modMei::Plan(modMei::kWindow));
  platform::FileRead bytes;
  std::filesystem::path file;
  for (platform::FileList::Cursor cursor = files.Walk(); cursor.Next(file);) {
    platform::DoEvents();
    // A new signature table comes in here, between two files, never while
    // one file is being checked.
    platform::Guarded([] { modDB::TakeNewSignatures(); });
    form.lblFile().SetCaption(platform::PathToDisplay(file));
    // Waits, serving the message loop, for this file's read: taken whatever
    // comes next, so that every file is matched with its own.
    if (ahead) ahead->Next(bytes);
    // One file that cannot be read, is held, overflows or vanished must not
    // hide the files after it. The check runs only on this file's own
    // fingerprint, never on the one left by the file before.
    platform::Guarded([&] {
      // A name that leads to another file by now than the one read ahead
      // is taken as it is at its turn: a reader reads it again.
      if (ahead) static_cast<void>(ahead->Current(bytes));
      const modMei::Fingerprinted read =
          ahead ? modMei::ComputeFingerprint(file, modMei::kWindow, form.Text1(), bytes, folder)
                : modMei::ComputeFingerprint(file, modMei::kWindow, form.Text1(), &folder);
      modDB::CheckFile(form, file, &read);
    });
  }
}

namespace {

// The folders below the top whose handles the walk keeps at once: the
// deepest ones, where it is. A tree deeper than that costs no descriptor
// more; an ancestor let go of is had again when the walk comes back up.
constexpr std::size_t kKeptFolders = 16;

// One level of the walk: a folder, its subfolders' entries (names, where the
// listing opens subfolders through their parent) and how far they are walked.
struct Frame {
  Frame(std::unique_ptr<platform::Folder> f, std::filesystem::path e)
      : folder(std::move(f)), identity(folder->Identity()), entry(std::move(e)), cursor(subFolders.Walk()) {}
  std::unique_ptr<platform::Folder> folder;  // null while let go of, or lost
  platform::FileIdentity identity;
  std::filesystem::path entry;  // how its parent's listing gave it
  platform::FileList subFolders;
  platform::FileList::Cursor cursor;
};
using Stack = std::deque<Frame>;

// Why a step failed where a limit of the process or the system failed it;
// kept in place, since at the limit of memory no string may be made.
struct Limit {
  bool hit = false;
  char reason[96] = {};
  void Set(const char* what) {
    hit = true;
    std::size_t i = 0;
    for (; what[i] != '\0' && i + 1 < sizeof reason; ++i) reason[i] = what[i];
    reason[i] = '\0';
  }
};

// One step of the walk, guarded: false when it failed. A failure that comes
// of a limit is noted in `limit`; any other is dropped, as before.
template <class Step>
bool Try(Step&& step, Limit& limit) noexcept {
  try {
    step();
    return true;
  } catch (const platform::LimitFailure& e) {
    limit.Set(e.what());
  } catch (const std::bad_alloc&) {
    limit.Set("out of memory");
  } catch (const std::exception&) {
  }
  return false;
}

std::filesystem::path Join(const std::filesystem::path& folder, const std::filesystem::path& entry) {
  return entry.is_absolute() ? entry : folder / entry;
}

// Frame j's path (and `entry`'s below it), from the nearest folder held.
std::filesystem::path PathOf(const Stack& stack, std::size_t j,
                             const std::filesystem::path* entry = nullptr) {
  std::size_t held = j;
  while (held > 0 && !stack[held].folder) --held;
  std::filesystem::path path = stack[held].folder->Path();
  for (std::size_t i = held + 1; i <= j; ++i) path = Join(path, stack[i].entry);
  return entry ? Join(path, *entry) : path;
}

// Says once which branch was left out and why; the walk goes on beside it.
void Report(const char* before, const Stack& stack, std::size_t j, const std::filesystem::path* entry,
            const char* after, const Limit& limit, const char* otherwise = "") {
  platform::Guarded([&] {
    platform::Warn(std::string("left out ") + before + platform::PathToLine(PathOf(stack, j, entry)) + after +
                   ": " + (limit.hit ? limit.reason : otherwise));
  });
}

std::unique_ptr<platform::Folder> OpenEntry(platform::Folder& parent, const std::filesystem::path& entry) {
  std::unique_ptr<platform::Folder> sub = parent.SubFolder(entry);
  // A listing without handles of its own gives full paths.
  if (!sub) sub = CurrentFSO().GetFolder(entry);
  return sub;
}

// Lets go of the shallowest kept handles beyond `keep`; only a folder that
// can be told again by its identity is let go of. The top is always kept.
void LetGo(Stack& stack, std::size_t& firstKept, std::size_t keep) {
  while (stack.size() - firstKept > keep && stack[firstKept].identity.known) {
    stack[firstKept].folder.reset();
    ++firstKept;
  }
}

// Has frame j's folder again: through the folder below it (its ".."), or
// else down from the nearest folder held by the names the listings gave.
// Either way only the very folder it had (device and inode) is taken; a
// folder moved or replaced meanwhile leaves the rest of its branch out.
void Regain(Stack& stack, std::size_t j) {
  Frame& frame = stack[j];
  Limit limit;
  if (j + 1 < stack.size() && stack[j + 1].folder) {
    Try(
        [&] {
          std::unique_ptr<platform::Folder> up = stack[j + 1].folder->Parent();
          if (up && up->Identity() == frame.identity) frame.folder = std::move(up);
        },
        limit);
  }
  if (!frame.folder) {
    std::size_t held = j - 1;
    while (held > 0 && !stack[held].folder) --held;
    Try(
        [&] {
          std::unique_ptr<platform::Folder> at;
          platform::Folder* parent = stack[held].folder.get();
          for (std::size_t i = held + 1; i <= j; ++i) {
            std::unique_ptr<platform::Folder> next = OpenEntry(*parent, stack[i].entry);
            if (!(next->Identity() == stack[i].identity)) return;
            at = std::move(next);
            parent = at.get();
          }
          frame.folder = std::move(at);
        },
        limit);
  }
  if (!frame.folder)
    Report("the rest of ", stack, j, nullptr, "", limit, "it was moved or replaced during the scan");
}

}  // namespace

// Depth-first with an explicit stack, so that no depth of tree can exhaust the
// thread's stack. Each frame is one level: its folder, held while everything
// below it is walked (its subfolders are opened through it), and the names of
// its subfolders, so that memory grows with the depth and with a folder's
// entries, never with their product. Only the deepest kept folders hold
// descriptors. A frame's own files are scanned when it is done. Every step is
// guarded on its own: a failure costs only the branch it happens in, and one
// that comes of a limit (descriptors, memory) is said on standard error.
void ScanSubFolders(const std::filesystem::path& path, platform::AlertWindow& form) {
  std::unique_ptr<platform::Folder> top;
  platform::Guarded([&] { top = CurrentFSO().GetFolder(path); });
  if (top) ScanSubFoldersOf(std::move(top), form);
}

std::unique_ptr<platform::Folder> ScanSubFoldersOf(std::unique_ptr<platform::Folder> top,
                                                   platform::AlertWindow& form) {
  Stack stack;
  std::size_t firstKept = 1;  // frames from here on hold their folders, as does the top

  // A step refused for a limit is tried once more with only the deepest
  // level's handle kept (a listing needs a descriptor of its own); true
  // when it succeeded.
  const auto TryFreeing = [&](auto&& step, Limit& limit) {
    if (Try(step, limit)) return true;
    if (!limit.hit) return false;
    LetGo(stack, firstKept, 1);
    limit = Limit{};
    return Try(step, limit);
  };

  // A folder's frame with its list of subfolders; a list that cannot be had
  // gives an empty one, so that nothing below it is walked but its files are.
  const auto descend = [&](std::unique_ptr<platform::Folder> folder, const std::filesystem::path& entry,
                           Limit& limit) {
    return Try(
        [&] {
          Frame& frame = stack.emplace_back(std::move(folder), entry);
          Limit listing;
          if (!TryFreeing([&] { frame.subFolders = frame.folder->SubFolderList(); }, listing) && listing.hit)
            Report("the folders below ", stack, stack.size() - 1, nullptr, "", listing);
        },
        limit);
  };

  {
    Limit limit;
    if (!descend(std::move(top), std::filesystem::path(), limit)) return nullptr;
  }
  std::filesystem::path entry;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.folder && frame.cursor.Next(entry)) {
      // A subfolder that cannot be had is skipped with everything in it; one
      // refused for a limit is tried once more with only this level's handle kept.
      std::unique_ptr<platform::Folder> sub;
      Limit limit;
      bool got = TryFreeing([&] { sub = OpenEntry(*frame.folder, entry); }, limit);
      if (got && !descend(std::move(sub), entry, limit)) got = false;
      if (!got && limit.hit) Report("", stack, stack.size() - 1, &entry, " and everything below it", limit);
      if (got) LetGo(stack, firstKept, kKeptFolders);
      continue;
    }
    const std::size_t level = stack.size() - 1;
    // The top folder's own files were scanned before its subfolders.
    if (level == 0) return std::move(frame.folder);
    if (frame.folder) {
      Limit limit;
      if (!TryFreeing([&] { ScanFilesOf(*frame.folder, form); }, limit) && limit.hit)
        Report("the files of ", stack, level, nullptr, "", limit);
    }
    // The top is always held, so this is a folder below it.
    if (!stack[level - 1].folder) {
      Regain(stack, level - 1);
      firstKept = std::min(firstKept, level - 1);
    }
    stack.pop_back();
  }
  return nullptr;
}

void WatchOnly(std::span<const std::filesystem::path::string_type> shown) {
  if (platform::FolderWatch* watch = platform::CurrentFolderWatch()) watch->Keep(shown);
}

// On the road of a scanned file: a yield before each file, its path in the
// label, fingerprint and check, each file guarded by itself. A new subfolder
// is walked as the walk takes a subfolder, everything below it first.
void CheckArrivals(platform::AlertWindow& form) {
  platform::FolderWatch* watch = platform::CurrentFolderWatch();
  if (watch == nullptr) return;
  watch->Take();
  for (;;) {
    platform::Arrival arrival;
    bool more = false;
    platform::Guarded([&] { more = watch->Next(arrival); });
    if (!more) return;
    switch (arrival.kind) {
      case platform::Arrival::Kind::kFiles:
        platform::Guarded([&] { ScanFilesOf(*arrival.folder, form); });
        break;
      case platform::Arrival::Kind::kFolder: {
        // Through the folder it appeared in, never through a link.
        std::unique_ptr<platform::Folder> sub;
        platform::Guarded([&] { sub = arrival.folder->SubFolder(arrival.path); });
        if (sub) sub = ScanSubFoldersOf(std::move(sub), form);
        if (sub) platform::Guarded([&] { ScanFilesOf(*sub, form); });
        break;
      }
      case platform::Arrival::Kind::kWalkAgain:
        platform::Guarded([&] { ScanFolder(arrival.path, form); });
        break;
      case platform::Arrival::Kind::kMoved:
        platform::Guarded([&] { modDB::FollowMove(form, arrival.path, arrival.to, arrival.within); });
        break;
    }
  }
}

}  // namespace modSearch
