// The file layer's own opens and what it knows of a handle, on Windows: the
// kernel keeps the share modes, the layer where each handle was opened.
#include "platform/file_open.h"

#include "platform/share_rule.h"
#include "platform/win32/file_origins.h"

namespace platform {

win32api::HANDLE OpenFileAt(const FileAt& at, const win32api::PathChar* path, win32api::DWORD desiredAccess,
                            win32api::DWORD shareMode) {
  return win32native::CreateFileAt(at, path, desiredAccess, shareMode);
}

// The kernel keeps the share modes of every open; the layer weighs a file
// read elsewhere only against the process's own opens that restrict it.
bool OpenAdmitted(const FileIdentity& file, win32api::DWORD access, win32api::DWORD share) {
  if (!file.known) return false;
  const win32api::DWORD normalised = win32api::Normalise(access);
  auto& o = win32native::origins();
  std::lock_guard lock(o.mutex);
  for (const auto& [h, r] : o.restricting)
    if (r.file == file && win32api::Conflicts(r.access, r.share, normalised, share)) return false;
  return true;
}

std::int64_t DescribeHandle(win32api::HANDLE h, DetectedFile& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  const ::HANDLE handle = win32native::ToNative(h);
  out.folder = {};
  if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info)) {
    out.identity = {};
    out.top.clear();
    return -1;
  }
  out.identity =
      FileIdentity{info.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
  auto& o = win32native::origins();
  std::lock_guard lock(o.mutex);
  const auto it = o.byHandle.find(h);
  if (it == o.byHandle.end()) {
    out.top.clear();
  } else {
    out.folder = it->second.folder;
    if (out.top.native() != it->second.top) out.top = it->second.top;
  }
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                   info.nFileSizeLow);
}

}  // namespace platform
