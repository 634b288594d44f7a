// The folder listing over FindFirstFileW/FindNextFileW. Reparse points
// (junctions, symbolic links) are neither files nor subfolders, so a walk
// never leaves the tree it was given. Each folder of a walk is held by a
// handle of its own, through which the file layer opens its files.
#include "platform/filesystem.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "platform/failure.h"
#include "platform/win32/native.h"
#include "platform/win32/open_folders.h"

namespace platform {

namespace win32native {

namespace {
std::unordered_map<std::wstring, std::vector<const OpenFolder*>>& Registry() {
  static std::unordered_map<std::wstring, std::vector<const OpenFolder*>> folders;
  return folders;
}
bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
}  // namespace

// Either separator names the same folder.
std::wstring FolderKey(std::wstring_view folderPath) {
  while (!folderPath.empty() && IsSeparator(folderPath.back())) folderPath.remove_suffix(1);
  std::wstring key(folderPath);
  std::replace(key.begin(), key.end(), L'/', L'\\');
  return key;
}

void RegisterFolder(const std::wstring& key, const OpenFolder* folder) { Registry()[key].push_back(folder); }

void UnregisterFolder(const std::wstring& key, const OpenFolder* folder) {
  auto& folders = Registry();
  const auto it = folders.find(key);
  if (it == folders.end()) return;
  std::erase(it->second, folder);
  if (it->second.empty()) folders.erase(it);
}

const OpenFolder* FolderOf(std::wstring_view filePath, std::wstring_view* name) {
  auto& folders = Registry();
  if (folders.empty()) return nullptr;
  const std::size_t slash = filePath.find_last_of(L"\\/");
  if (slash == std::wstring_view::npos || slash + 1 == filePath.size()) return nullptr;
  const auto it = folders.find(FolderKey(filePath.substr(0, slash)));
  if (it == folders.end()) return nullptr;
  if (name) *name = filePath.substr(slash + 1);
  return it->second.back();
}

FileIdentity IdentityOf(::HANDLE h, ::DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &info)) return {};
  if (attributes) *attributes = info.dwFileAttributes;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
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

class NativeFolder final : public Folder {
 public:
  // Takes the handle, which must be a real folder's.
  NativeFolder(std::filesystem::path path, ::HANDLE handle, std::wstring top, bool isTop)
      : path_(std::move(path)) {
    open_.handle = handle;
    open_.top = std::move(top);
    DWORD attributes = 0;
    open_.identity = win32native::IdentityOf(handle, &attributes);
    if (!open_.identity.known || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (!isTop && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
      ::CloseHandle(handle);
      Fail("Path not found: " + native::Narrow(path_.native()));
    }
    key_ = win32native::FolderKey(path_.native());
    win32native::RegisterFolder(key_, &open_);
  }
  ~NativeFolder() override {
    win32native::UnregisterFolder(key_, &open_);
    ::CloseHandle(open_.handle);
  }
  NativeFolder(const NativeFolder&) = delete;
  NativeFolder& operator=(const NativeFolder&) = delete;

  std::filesystem::path Path() const override { return path_; }
  std::vector<std::filesystem::path> Files() override { return List(Kind::kFiles); }
  std::vector<std::filesystem::path> SubFolders() override { return List(Kind::kFolders); }

  // A reparse point swapped in since the listing is refused.
  std::unique_ptr<Folder> SubFolder(const std::filesystem::path& path) override {
    const ::HANDLE h = OpenFolderHandle(path.native(), false);
    if (h == INVALID_HANDLE_VALUE) Fail("Path not found: " + native::Narrow(path.native()));
    return std::make_unique<NativeFolder>(path, h, open_.top, false);
  }

 private:
  std::vector<std::filesystem::path> List(Kind kind) const {
    std::vector<std::filesystem::path> out;
    WIN32_FIND_DATAW data{};
    const std::wstring pattern = (path_ / L"*").native();
    const ::HANDLE find = ::FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
      // A drive's root has no "." entry, so an empty root finds nothing.
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) return out;
      Fail("Path not found: " + native::Narrow(path_.native()));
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
    if (err != ERROR_NO_MORE_FILES) Fail("Device I/O error: " + native::Narrow(path_.native()));
    return out;
  }

  std::filesystem::path path_;
  std::wstring key_;
  win32native::OpenFolder open_;
};

class NativeFileSystemObject final : public FileSystemObject {
 public:
  std::unique_ptr<Folder> GetFolder(const std::filesystem::path& path) override {
    const std::wstring& w = path.native();
    const DWORD a =
        w.find(L'\0') == std::wstring::npos ? ::GetFileAttributesW(w.c_str()) : INVALID_FILE_ATTRIBUTES;
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
      Fail("Path not found: " + native::Narrow(w));
    // The top folder's own path is the user's choice: a junction there is followed.
    const ::HANDLE h = OpenFolderHandle(w, true);
    if (h == INVALID_HANDLE_VALUE) Fail("Path not found: " + native::Narrow(w));
    return std::make_unique<NativeFolder>(path, h, win32native::FolderKey(w), true);
  }
};

}  // namespace

std::unique_ptr<FileSystemObject> CreateNativeFileSystemObject() {
  return std::make_unique<NativeFileSystemObject>();
}

}  // namespace platform
