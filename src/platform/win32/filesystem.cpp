// The folder listing over FindFirstFileW/FindNextFileW. Reparse points
// (junctions, symbolic links) are neither files nor subfolders, so a walk
// never leaves the tree it was given. Each folder of a walk is held by a
// handle of its own, through which the file layer opens its files.
#include "platform/filesystem.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "platform/failure.h"
#include "platform/win32/filesystem.h"
#include "platform/win32/folder_handle.h"
#include "platform/win32/folder_watch.h"
#include "platform/win32/native.h"

// clang-format off
#include <winternl.h>
// clang-format on

namespace platform {

namespace win32native {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Either separator names the same folder.
std::wstring FolderKey(std::wstring_view folderPath) {
  while (!folderPath.empty() && IsSeparator(folderPath.back())) folderPath.remove_suffix(1);
  std::wstring key(folderPath);
  std::replace(key.begin(), key.end(), L'/', L'\\');
  return key;
}

FileIdentity IdentityOf(::HANDLE h, ::DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &info)) return {};
  if (attributes) *attributes = info.dwFileAttributes;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
}

::HANDLE OpenRelative(::HANDLE folder, std::wstring_view name, ::DWORD access, ::DWORD share, ::ULONG options,
                      ::DWORD* error) {
  std::wstring leaf(name);
  UNICODE_STRING unicode{};
  unicode.Buffer = leaf.data();
  unicode.Length = static_cast<USHORT>(leaf.size() * sizeof(wchar_t));
  unicode.MaximumLength = unicode.Length;
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK status{};
  ::HANDLE h = INVALID_HANDLE_VALUE;
  constexpr ULONG kOpen = 1;  // FILE_OPEN
  const NTSTATUS result =
      ::NtCreateFile(&h, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &status, nullptr, 0, share,
                     kOpen, options | kSynchronousIo, nullptr, 0);
  if (result >= 0) return h;
  if (error) *error = ::RtlNtStatusToDosError(result);
  return INVALID_HANDLE_VALUE;
}

}  // namespace win32native

namespace {

enum class Kind { kFiles, kFolders };

// A folder handle that lets everyone else read, write, rename and delete.
::HANDLE OpenFolderHandle(const std::wstring& path, bool followReparse) {
  return ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (followReparse ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                       nullptr);
}

::HANDLE OpenFolderIn(::HANDLE parent, const std::wstring& name);

class NativeFolder final : public Folder {
 public:
  // Takes the handle, which must be a real folder's. A top folder the walk
  // enters is watched, with its tree, before anything in it is listed.
  NativeFolder(std::filesystem::path path, ::HANDLE handle, std::wstring top, bool isTop, bool entered = true)
      : path_(std::move(path)) {
    open_.handle = handle;
    open_.top = std::move(top);
    DWORD attributes = 0;
    open_.identity = win32native::IdentityOf(handle, &attributes);
    if (!open_.identity.known || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (!isTop && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
      ::CloseHandle(handle);
      Fail("Path not found: " + win32native::Narrow(path_.native()));
    }
    key_ = win32native::FolderKey(path_.native());
    if (isTop && entered) win32native::FolderEntered(key_);
  }

  // The listing gives only these files (each followed by a NUL), those that
  // are plain files when it is made: what arrived in the folder.
  void OnlyFiles(std::wstring names) {
    only_ = std::move(names);
    onlyFiles_ = true;
  }
  ~NativeFolder() override { ::CloseHandle(open_.handle); }
  NativeFolder(const NativeFolder&) = delete;
  NativeFolder& operator=(const NativeFolder&) = delete;

  std::filesystem::path Path() const override { return path_; }
  std::vector<std::filesystem::path> Files() override { return List(Kind::kFiles); }
  // Names in this folder, as its readers open them relative to its handle.
  FileList ListFiles() override {
    std::wstring prefix = path_.native();
    if (prefix.empty() || !win32native::IsSeparator(prefix.back())) prefix += L'\\';
    FileList out(std::move(prefix));
    for (const std::filesystem::path& file : List(Kind::kFiles)) out.Add(file.filename().native());
    return out;
  }
  std::vector<std::filesystem::path> SubFolders() override { return List(Kind::kFolders); }

  // Opened relative to this folder's own handle; a reparse point swapped
  // in since the listing is refused.
  std::unique_ptr<Folder> SubFolder(const std::filesystem::path& path) override {
    const std::wstring name = path.filename().native();
    const ::HANDLE h = name.empty() || name == L"." || name == L".." || name.find(L'\0') != std::wstring::npos
                           ? INVALID_HANDLE_VALUE
                           : OpenFolderIn(open_.handle, name);
    if (h == INVALID_HANDLE_VALUE) Fail("Path not found: " + win32native::Narrow(path.native()));
    return std::make_unique<NativeFolder>(path_ / name, h, open_.top, false);
  }

  const FolderHandle* Handle() const override { return &open_; }
  FileIdentity Identity() const override { return open_.identity; }

 private:
  std::vector<std::filesystem::path> List(Kind kind) const {
    std::vector<std::filesystem::path> out;
    if (onlyFiles_) {
      if (kind != Kind::kFiles) return out;
      for (std::size_t at = 0; at < only_.size();) {
        const std::size_t end = only_.find(L'\0', at);
        const std::filesystem::path file = path_ / only_.substr(at, end - at);
        const DWORD a = ::GetFileAttributesW(file.c_str());
        if (a != INVALID_FILE_ATTRIBUTES &&
            !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
          out.push_back(file);
        at = end + 1;
      }
      return out;
    }
    WIN32_FIND_DATAW data{};
    const std::wstring pattern = (path_ / L"*").native();
    const ::HANDLE find = ::FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
      // A drive's root has no "." entry, so an empty root finds nothing.
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) return out;
      Fail("Path not found: " + win32native::Narrow(path_.native()));
    }
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const DWORD a = data.dwFileAttributes;
      if (a & FILE_ATTRIBUTE_REPARSE_POINT) continue;
      const bool folder = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if ((kind == Kind::kFolders) == folder && !(a & FILE_ATTRIBUTE_DEVICE)) out.push_back(path_ / name);
    } while (::FindNextFileW(find, &data));
    const DWORD err = ::GetLastError();
    ::FindClose(find);
    if (err != ERROR_NO_MORE_FILES) Fail("Device I/O error: " + win32native::Narrow(path_.native()));
    return out;
  }

  std::filesystem::path path_;
  std::wstring key_;
  FolderHandle open_;
  bool onlyFiles_ = false;
  std::wstring only_;
};

// A folder named `name` in the folder held by `parent`, opened relative to
// that handle and refused if it is a reparse point.
::HANDLE OpenFolderIn(::HANDLE parent, const std::wstring& name) {
  const ::HANDLE h = win32native::OpenRelative(parent, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               win32native::kDirectoryFile | win32native::kOpenReparsePoint);
  if (h == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  DWORD a = 0;
  if (!win32native::IdentityOf(h, &a).known || (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

class NativeFileSystemObject final : public FileSystemObject {
 public:
  std::unique_ptr<Folder> GetFolder(const std::filesystem::path& path) override {
    const std::wstring& w = path.native();
    const DWORD a =
        w.find(L'\0') == std::wstring::npos ? ::GetFileAttributesW(w.c_str()) : INVALID_FILE_ATTRIBUTES;
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
      Fail("Path not found: " + win32native::Narrow(w));
    // The top folder's own path is the user's choice: a junction there is followed.
    const ::HANDLE h = OpenFolderHandle(w, true);
    if (h == INVALID_HANDLE_VALUE) Fail("Path not found: " + win32native::Narrow(w));
    return std::make_unique<NativeFolder>(path, h, win32native::FolderKey(w), true);
  }
};

}  // namespace

namespace win32native {

std::unique_ptr<Folder> ReopenFolder(const std::wstring& top, const std::wstring& path, std::wstring names) {
  const bool below =
      path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == L'\\';
  if (!below && path != top) return nullptr;
  const std::wstring topPath = top.size() == 2 && top[1] == L':' ? top + L"\\" : top;
  ::HANDLE h = OpenFolderHandle(topPath, true);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  for (std::size_t at = top.size() + 1; below && at <= path.size();) {
    std::size_t end = path.find(L'\\', at);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring name = path.substr(at, end - at);
    const ::HANDLE next =
        name.empty() || name == L"." || name == L".." ? INVALID_HANDLE_VALUE : OpenFolderIn(h, name);
    ::CloseHandle(h);
    if (next == INVALID_HANDLE_VALUE) return nullptr;
    h = next;
    at = end + 1;
  }
  std::unique_ptr<NativeFolder> folder;
  Guarded([&] {
    folder = std::make_unique<NativeFolder>(path == top ? topPath : path, h, top, path == top, false);
  });
  if (folder && !names.empty()) folder->OnlyFiles(std::move(names));
  return folder;
}

}  // namespace win32native

std::unique_ptr<FileSystemObject> CreateNativeFileSystemObject() {
  return std::make_unique<NativeFileSystemObject>();
}

}  // namespace platform
