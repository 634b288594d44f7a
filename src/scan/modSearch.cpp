#include "scan/modSearch.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "detect/modDB.h"
#include "detect/modMei.h"
#include "platform/arrivals.h"
#include "platform/codepage.h"
#include "platform/failure.h"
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

void ScanFolder(const std::filesystem::path& path, platform::Label& label) {
  // The one before is released only once the new one is there.
  state().FSO = platform::CreateFileSystemObject();
  const WatchScope watching(path);
  ScanFiles(path, label);
  ScanSubFolders(path, label);
}

void ScanFiles(const std::filesystem::path& path, platform::Label& label) {
  ScanFilesOf(*CurrentFSO().GetFolder(path), label);
}

void ScanFilesOf(platform::Folder& folder, platform::Label& label) {
  // The listing is kept compactly and each path made in its turn: a folder
  // of a million files costs about its names' bytes.
  const platform::FileList files = folder.ListFiles();
  std::filesystem::path file;
  for (platform::FileList::Cursor cursor = files.Walk(); cursor.Next(file);) {
    platform::DoEvents();
    label.SetCaption(platform::PathToDisplay(file));
    // One file that cannot be read, is held, overflows or vanished must not
    // hide the files after it. The check runs only on this file's own
    // fingerprint, never on the one left by the file before.
    platform::Guarded([&] {
      modMei::ComputeFingerprint(file, modMei::kWindow);
      modDB::CheckFile(file);
    });
  }
}

// Depth-first with an explicit stack, so that no depth of tree can exhaust the
// thread's stack. Each frame is one folder, held open while everything below
// it is walked (its subfolders are opened through it); its own files are
// scanned when its frame is done. Every step is guarded on its own: a failure
// costs only the branch it happens in.
void ScanSubFolders(const std::filesystem::path& path, platform::Label& label) {
  struct Frame {
    std::unique_ptr<platform::Folder> folder;
    std::vector<std::filesystem::path> subFolders;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;

  // A folder's frame with its list of subfolders; a list that cannot be had
  // gives an empty one, so that nothing below it is walked but its files are.
  const auto descend = [&](std::unique_ptr<platform::Folder> folder) {
    platform::Guarded([&] {
      Frame frame;
      frame.folder = std::move(folder);
      platform::Guarded([&] { frame.subFolders = frame.folder->SubFolders(); });
      stack.push_back(std::move(frame));
    });
  };

  {
    std::unique_ptr<platform::Folder> top;
    platform::Guarded([&] { top = CurrentFSO().GetFolder(path); });
    if (!top) return;
    descend(std::move(top));
  }
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.subFolders.size()) {
      const std::filesystem::path& sub = frame.subFolders[frame.next++];
      // A subfolder that cannot be had is skipped with everything in it.
      std::unique_ptr<platform::Folder> folder;
      platform::Guarded([&] {
        folder = frame.folder->SubFolder(sub);
        if (!folder) folder = CurrentFSO().GetFolder(sub);
      });
      if (folder) descend(std::move(folder));
      continue;
    }
    Frame done = std::move(stack.back());
    stack.pop_back();
    // The top folder's own files were scanned before its subfolders.
    if (!stack.empty()) platform::Guarded([&] { ScanFilesOf(*done.folder, label); });
  }
}

void WatchOnly(std::span<const std::filesystem::path::string_type> shown) {
  if (platform::FolderWatch* watch = platform::CurrentFolderWatch()) watch->Keep(shown);
}

// On the road of a scanned file: a yield before each file, its path in the
// label, fingerprint and check, each file guarded by itself. A new subfolder
// is walked as the walk takes a subfolder, everything below it first.
void CheckArrivals(platform::Label& label) {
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
        platform::Guarded([&] { ScanFilesOf(*arrival.folder, label); });
        break;
      case platform::Arrival::Kind::kFolder:
        ScanSubFolders(arrival.path, label);
        platform::Guarded([&] { ScanFiles(arrival.path, label); });
        break;
      case platform::Arrival::Kind::kWalkAgain:
        platform::Guarded([&] { ScanFolder(arrival.path, label); });
        break;
    }
  }
}

}  // namespace modSearch
