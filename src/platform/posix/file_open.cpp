// The file layer's own opens and what it knows of a handle, over the handle
// table of the emulated Win32 file functions.
#include "platform/file_open.h"

#include "platform/posix/handle_table.h"
#include "platform/share_rule.h"

namespace platform {

win32api::HANDLE OpenFileAt(const FileAt& at, const win32api::PathChar* path, win32api::DWORD desiredAccess,
                            win32api::DWORD shareMode) {
  return win32api::Open(path, desiredAccess, shareMode, win32api::OPEN_EXISTING, at);
}

// An unknown identity is never admitted. Otherwise the file is refused when any open handle on the
// same device and inode conflicts with this access and sharing, checked under the table's lock.
bool OpenAdmitted(const FileIdentity& file, win32api::DWORD access, win32api::DWORD share) {
  if (!file.known) return false;
  auto& t = win32api::table();
  std::lock_guard lock(t.mutex);
  // Normalised once, before the loop, since every entry is compared against the same requested
  // access.
  const win32api::DWORD normalised = win32api::Normalise(access);
  for (const auto& [h, e] : t.entries)
    if (static_cast<std::uint64_t>(e.dev) == file.device && static_cast<std::uint64_t>(e.ino) == file.inode &&
        win32api::Conflicts(e.access, e.share, normalised, share))
      return false;
  return true;
}

// Returns the size the file had when `h` was opened, or -1 with `out` cleared when `h` is not in
// the table.
std::int64_t DescribeHandle(win32api::HANDLE h, DetectedFile& out) {
  auto& t = win32api::table();
  std::lock_guard lock(t.mutex);
  const auto it = t.entries.find(h);
  if (it == t.entries.end()) {
    out.identity = {};
    out.folder = {};
    out.top.clear();
    return -1;
  }
  const auto& e = it->second;
  out.identity = FileIdentity{static_cast<std::uint64_t>(e.dev), static_cast<std::uint64_t>(e.ino), true};
  out.folder = e.folderIdentity;
  // `top` is reassigned only when it differs, so an unchanged path is not copied again.
  if (!e.top)
    out.top.clear();
  else if (out.top.native() != *e.top)
    out.top = *e.top;
  return e.sizeAtOpen;
}

}  // namespace platform
