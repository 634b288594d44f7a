// The delete of "Clean Check" on Windows: the folder and the file are
// checked by volume serial and file index, and the file is deleted through
// the very handle that was checked.
#include "platform/safe_delete.h"

// clang-format off
#include "platform/win32/native.h"
#include <winternl.h>
// clang-format on

#include "platform/win32/folder_handle.h"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID context,
                                               PIO_STATUS_BLOCK status, PVOID information, ULONG length,
                                               FILE_INFORMATION_CLASS type, BOOLEAN single,
                                               PUNICODE_STRING name, BOOLEAN restart);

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
constexpr auto kIdBothDirectoryInformation = static_cast<FILE_INFORMATION_CLASS>(37);
struct IdBothDirectoryInformation {
  ULONG NextEntryOffset, FileIndex;
  LARGE_INTEGER CreationTime, LastAccessTime, LastWriteTime, ChangeTime, EndOfFile, AllocationSize;
  ULONG FileAttributes, FileNameLength, EaSize;
  CCHAR ShortNameLength;
  WCHAR ShortName[12];
  LARGE_INTEGER FileId;
  WCHAR FileName[1];
};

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

bool Same(const BY_HANDLE_FILE_INFORMATION& info, const FileIdentity& id) {
  const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return info.dwVolumeSerialNumber == id.device && index == id.inode;
}

enum class Outcome { NotThere, Kept, Deleted };

// Deletes `path` through the handle that showed it is the file `id`.
Outcome DeleteIfSame(const std::filesystem::path& path, const FileIdentity& id) {
  const Handle target(OpenNoFollow(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!Inspect(target, info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !Same(info, id))
    return Outcome::NotThere;
  IO_STATUS_BLOCK status{};
  // A read-only file refuses the delete; clear its attributes first.
  BasicInformation basic{};
  basic.attributes = FILE_ATTRIBUTE_NORMAL;
  (void)::NtSetInformationFile(target.get(), &status, &basic, sizeof basic, kBasicInformation);
  DispositionInformation disposition{TRUE};
  const NTSTATUS set = ::NtSetInformationFile(target.get(), &status, &disposition, sizeof disposition,
                                              kDispositionInformation);
  return set >= 0 ? Outcome::Deleted : Outcome::Kept;
}

// A name in the folder `parent` (the folder `checked`) whose file index is
// `id`'s, from one pass over its listing; empty where none is. The listing
// gives every entry's index, so no file is opened to find it.
std::wstring NameOf(const std::filesystem::path& parent, const BY_HANDLE_FILE_INFORMATION& checked,
                    const FileIdentity& id) {
  const Handle folder(::CreateFileW(parent.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!folder.ok() || !::GetFileInformationByHandle(folder.get(), &info) ||
      info.dwVolumeSerialNumber != checked.dwVolumeSerialNumber ||
      info.nFileIndexHigh != checked.nFileIndexHigh || info.nFileIndexLow != checked.nFileIndexLow)
    return {};
  alignas(8) unsigned char buffer[16384];
  for (BOOLEAN restart = TRUE;; restart = FALSE) {
    IO_STATUS_BLOCK status{};
    const NTSTATUS result =
        ::NtQueryDirectoryFile(folder.get(), nullptr, nullptr, nullptr, &status, buffer, sizeof buffer,
                               kIdBothDirectoryInformation, FALSE, nullptr, restart);
    if (result < 0 || status.Information == 0) return {};
    for (ULONG at = 0;;) {
      const auto* e = reinterpret_cast<const IdBothDirectoryInformation*>(buffer + at);
      if (!(e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          static_cast<std::uint64_t>(e->FileId.QuadPart) == id.inode)
        return std::wstring(e->FileName, e->FileNameLength / sizeof(WCHAR));
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
}

}  // namespace

// The folder must be a real folder and the name in it the detected file
// (volume serial and file index); the delete then goes through that very
// handle, so a name swapped in the meantime is never the one removed.
// NtSetInformationFile rather than SetFileInformationByHandle: the latter
// is missing before Vista.
bool DeleteDetectedFile(const DetectedFile& file) {
  if (!file.identity.known) return false;
  const std::wstring& w = file.path.native();
  if (w.empty() || w.find(L'\0') != std::wstring::npos) return false;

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
    return false;
  // The folder it was detected in, not another swapped into its place.
  const std::uint64_t folderIndex =
      (static_cast<std::uint64_t>(folderInfo.nFileIndexHigh) << 32) | folderInfo.nFileIndexLow;
  if (file.folder.known &&
      (folderInfo.dwVolumeSerialNumber != file.folder.device || folderIndex != file.folder.inode))
    return false;

  // Renamed in its folder since (a download's ".part" name, say): it is
  // looked up there by its identity, once.
  const Outcome outcome = DeleteIfSame(file.path, file.identity);
  if (outcome != Outcome::NotThere) return outcome == Outcome::Deleted;
  const std::wstring other = NameOf(parent, folderInfo, file.identity);
  return !other.empty() && DeleteIfSame(parent / other, file.identity) == Outcome::Deleted;
}

}  // namespace platform
