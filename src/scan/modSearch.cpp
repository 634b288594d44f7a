#include "scan/modSearch.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "detect/modDB.h"
#include "detect/modMei.h"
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

}  // namespace

State& state() {
  static State s;
  return s;
}

void Reset() { state() = State{}; }

void ScanFolder(const std::filesystem::path& path, platform::Label& label) {
  // The one before is released only once the new one is there.
  state().FSO = platform::CreateFileSystemObject();
  ScanFiles(path, label);
  ScanSubFolders(path, label);
}

void ScanFiles(const std::filesystem::path& path, platform::Label& label) {
  ScanFilesOf(*CurrentFSO().GetFolder(path), label);
}

void ScanFilesOf(platform::Folder& folder, platform::Label& label) {
  const std::vector<std::filesystem::path> files = folder.Files();
  for (const std::filesystem::path& file : files) {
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

}  // namespace modSearch
