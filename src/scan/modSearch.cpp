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
  const std::vector<std::filesystem::path> files = CurrentFSO().GetFolder(path)->Files();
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
// thread's stack. Each frame is one folder whose subfolders are being walked;
// a subfolder's files are scanned when its own frame is done. Every step is
// guarded on its own: a failure costs only the branch it happens in.
void ScanSubFolders(const std::filesystem::path& path, platform::Label& label) {
  struct Frame {
    std::vector<std::filesystem::path> subFolders;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;

  // Step 1 for one folder: its list of subfolders. A folder or list that
  // cannot be had gives an empty frame, so that nothing below it is walked.
  const auto descend = [&](const std::filesystem::path& folder) {
    platform::Guarded([&] {
      Frame frame;
      platform::Guarded([&] { frame.subFolders = CurrentFSO().GetFolder(folder)->SubFolders(); });
      stack.push_back(std::move(frame));
    });
  };

  descend(path);
  if (stack.empty()) return;
  for (;;) {
    Frame& top = stack.back();
    if (top.next < top.subFolders.size()) {
      const std::size_t depth = stack.size();
      descend(top.subFolders[top.next]);
      if (stack.size() > depth) continue;
      // No frame to be had: nothing below this subfolder is walked, its files still are.
    } else {
      stack.pop_back();
      if (stack.empty()) return;
    }
    Frame& parent = stack.back();
    platform::Guarded([&] { ScanFiles(parent.subFolders[parent.next], label); });
    ++parent.next;
  }
}

}  // namespace modSearch
