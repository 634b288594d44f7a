// The Win32 file functions: the real ones, with the system's handle carried
// as a 32-bit integer. Windows enforces the share modes itself.
#include "platform/winfile.h"

// clang-format off
#include "platform/win32/native.h"
#include <winternl.h>
// clang-format on

#include <map>
#include <mutex>

#include "platform/win32/open_folders.h"

// Native helpers first, where HANDLE, DWORD and INVALID_HANDLE_VALUE are
// the system's own.
namespace platform::win32native {

namespace {

// Where each handle opened through a walk's folder was opened.
struct Origin {
  FileIdentity folder;
  std::wstring top;
};
struct Origins {
  std::mutex mutex;
  std::map<std::int32_t, Origin> byHandle;
};

// A listed file, opened relative to its folder's handle without following a
// reparse point on it.
HANDLE OpenInFolder(const OpenFolder& folder, std::wstring_view name, DWORD access, DWORD share) {
  std::wstring leaf(name);
  UNICODE_STRING unicode{};
  unicode.Buffer = leaf.data();
  unicode.Length = static_cast<USHORT>(leaf.size() * sizeof(wchar_t));
  unicode.MaximumLength = unicode.Length;
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, folder.handle, nullptr);
  IO_STATUS_BLOCK status{};
  HANDLE h = INVALID_HANDLE_VALUE;
  constexpr ULONG kOpen = 1;                     // FILE_OPEN
  constexpr ULONG kNonDirectory = 0x40;          // FILE_NON_DIRECTORY_FILE
  constexpr ULONG kSynchronous = 0x20;           // FILE_SYNCHRONOUS_IO_NONALERT
  constexpr ULONG kOpenReparsePoint = 0x200000;  // FILE_OPEN_REPARSE_POINT
  const NTSTATUS result =
      ::NtCreateFile(&h, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &status, nullptr, 0, share,
                     kOpen, kNonDirectory | kSynchronous | kOpenReparsePoint, nullptr, 0);
  return result >= 0 ? h : INVALID_HANDLE_VALUE;
}

}  // namespace

Origins& origins() {
  static Origins o;
  return o;
}

// CreateFileW, except for a file the walk listed or one that must be a
// given file: only a plain disk file of that identity is opened, never what
// a reparse point leads to.
std::int32_t CreateFileChecked(const wchar_t* name, DWORD access, DWORD share, void* security,
                               DWORD disposition, DWORD flags, HANDLE templateFile) {
  std::wstring_view leaf;
  const OpenFolder* folder = name && disposition == OPEN_EXISTING ? FolderOf(name, &leaf) : nullptr;
  const FileIdentity* required = RequiredIdentity();
  if (!folder && !required)
    return native::FromNative(::CreateFileW(name, access, share, static_cast<LPSECURITY_ATTRIBUTES>(security),
                                            disposition, flags, templateFile));
  const HANDLE h = folder ? OpenInFolder(*folder, leaf, access, share)
                          : ::CreateFileW(name, access, share, static_cast<LPSECURITY_ATTRIBUTES>(security),
                                          disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT, templateFile);
  if (h == INVALID_HANDLE_VALUE) return native::FromNative(INVALID_HANDLE_VALUE);
  DWORD attributes = 0;
  const FileIdentity identity = IdentityOf(h, &attributes);
  if (!identity.known || (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      ::GetFileType(h) != FILE_TYPE_DISK || (required && !(*required == identity))) {
    ::CloseHandle(h);
    return native::FromNative(INVALID_HANDLE_VALUE);
  }
  const std::int32_t out = native::FromNative(h);
  if (folder) {
    auto& o = origins();
    std::lock_guard lock(o.mutex);
    o.byHandle[out] = Origin{folder->identity, folder->top};
  }
  return out;
}

}  // namespace platform::win32native

namespace platform::win32 {

using native::FromNative;
using native::ToNative;

HANDLE CreateFileW(const PathChar* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile) {
  return win32native::CreateFileChecked(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                                        dwCreationDisposition, dwFlagsAndAttributes, ToNative(hTemplateFile));
}

HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile) {
  return FromNative(::CreateFileA(lpFileName, dwDesiredAccess, dwShareMode,
                                  static_cast<LPSECURITY_ATTRIBUTES>(lpSecurityAttributes),
                                  dwCreationDisposition, dwFlagsAndAttributes, ToNative(hTemplateFile)));
}

DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh) {
  ::DWORD high = lpFileSizeHigh ? *lpFileSizeHigh : 0;
  const ::DWORD low = ::GetFileSize(ToNative(hFile), lpFileSizeHigh ? &high : nullptr);
  if (lpFileSizeHigh) *lpFileSizeHigh = high;
  return low;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  ::LONG high = lpDistanceToMoveHigh ? *lpDistanceToMoveHigh : 0;
  const ::DWORD low = ::SetFilePointer(ToNative(hFile), lDistanceToMove,
                                       lpDistanceToMoveHigh ? &high : nullptr, dwMoveMethod);
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = high;
  return low;
}

BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              void* lpOverlapped) {
  ::DWORD read = 0;
  const BOOL ok = ::ReadFile(ToNative(hFile), lpBuffer, nNumberOfBytesToRead, &read,
                             static_cast<LPOVERLAPPED>(lpOverlapped));
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = read;
  return ok;
}

BOOL CloseHandle(HANDLE hObject) {
  {
    auto& o = win32native::origins();
    std::lock_guard lock(o.mutex);
    o.byHandle.erase(hObject);
  }
  return ::CloseHandle(ToNative(hObject));
}

BOOL SetFileAttributesW(const PathChar* lpFileName, DWORD dwFileAttributes) {
  return ::SetFileAttributesW(lpFileName, dwFileAttributes);
}

BOOL DeleteFileW(const PathChar* lpFileName) { return ::DeleteFileW(lpFileName); }

}  // namespace platform::win32

namespace platform {

namespace {

// ntdll's information records, as far as they are used here.
struct BasicInformation {
  LARGE_INTEGER creation, lastAccess, lastWrite, change;  // 0 leaves a time as it is
  ULONG attributes;
};
struct DispositionInformation {
  BOOLEAN deleteFile;
};
constexpr auto kBasicInformation = static_cast<FILE_INFORMATION_CLASS>(4);
constexpr auto kDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);

class Handle {
 public:
  explicit Handle(::HANDLE h) : h_(h) {}
  ~Handle() {
    if (ok()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  ::HANDLE get() const { return h_; }

 private:
  ::HANDLE h_;
};

// Opens the name itself, never what a reparse point on it leads to.
::HANDLE OpenNoFollow(const std::filesystem::path& path, DWORD access) {
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool Inspect(const Handle& h, BY_HANDLE_FILE_INFORMATION& info) {
  return h.ok() && ::GetFileInformationByHandle(h.get(), &info) &&
         !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

std::int64_t DescribeHandle(win32::HANDLE h, DetectedFile& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  const ::HANDLE handle = native::ToNative(h);
  out.folder = {};
  if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info)) {
    out.identity = {};
    out.top.clear();
    return -1;
  }
  out.identity = FileIdentity{info.dwVolumeSerialNumber,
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
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

// The folder must be a real folder and the name in it the detected file
// (volume serial and file index); the delete then goes through that very
// handle, so a name swapped in the meantime is never the one removed.
// NtSetInformationFile rather than SetFileInformationByHandle: the latter
// is missing before Vista.
// The kernel keeps the share modes here; no table of the process's own
// tells them, so no file read elsewhere is taken as admitted.
bool OpenAdmitted(const FileIdentity& file, win32::DWORD access, win32::DWORD share) {
  static_cast<void>(file);
  static_cast<void>(access);
  static_cast<void>(share);
  return false;
}

void DeleteDetectedFile(const DetectedFile& file) {
  if (!file.identity.known) return;
  const std::wstring& w = file.path.native();
  if (w.empty() || w.find(L'\0') != std::wstring::npos) return;

  // The watched folder itself may be a junction the user chose; below it,
  // as in the scan, a reparse point is refused.
  const std::filesystem::path parent = file.path.parent_path();
  const bool isTop = !file.top.empty() && win32native::FolderKey(parent.native()) == file.top;
  const Handle folder(isTop ? ::CreateFileW(parent.c_str(), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                            : OpenNoFollow(parent, FILE_READ_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION folderInfo{};
  if (!folder.ok() || !::GetFileInformationByHandle(folder.get(), &folderInfo) ||
      (!isTop && (folderInfo.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) ||
      !(folderInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return;
  // The folder it was detected in, not another swapped into its place.
  const std::uint64_t folderIndex =
      (static_cast<std::uint64_t>(folderInfo.nFileIndexHigh) << 32) | folderInfo.nFileIndexLow;
  if (file.folder.known &&
      (folderInfo.dwVolumeSerialNumber != file.folder.device || folderIndex != file.folder.inode))
    return;

  const Handle target(OpenNoFollow(file.path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!Inspect(target, info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (info.dwVolumeSerialNumber != file.identity.device || index != file.identity.inode) return;

  IO_STATUS_BLOCK status{};
  // A read-only file refuses the delete; clear its attributes first.
  BasicInformation basic{};
  basic.attributes = FILE_ATTRIBUTE_NORMAL;
  (void)::NtSetInformationFile(target.get(), &status, &basic, sizeof basic, kBasicInformation);
  DispositionInformation disposition{TRUE};
  (void)::NtSetInformationFile(target.get(), &status, &disposition, sizeof disposition,
                               kDispositionInformation);
}

// Windows itself refuses other programs' reads of a file held without read
// sharing.
bool StartKernelHolds(std::string*) { return true; }

}  // namespace platform
