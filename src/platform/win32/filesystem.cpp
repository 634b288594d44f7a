// The folder listing over FindFirstFileW/FindNextFileW. Reparse points
// (junctions, symbolic links) are neither files nor subfolders, so a walk
// never leaves the tree it was given. Each folder of a walk is held by a
// handle of its own, through which the file layer opens its files. Each
// folder's open and listing is made by a helper thread with the readers'
// patience (win32/requests.h): a share that stops answering costs its own
// folder, said in one line, and never holds the window's thread.
#include "platform/filesystem.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/codepage.h"
#include "platform/failure.h"
#include "platform/runtime.h"
#include "platform/win32/filesystem.h"
#include "platform/win32/folder_handle.h"
#include "platform/win32/folder_watch.h"
#include "platform/win32/native.h"
#include "platform/win32/requests.h"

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

using win32native::Calls;

// A folder handle a helper opened, with what the helper learnt of it.
class OpenedFolder {
 public:
  OpenedFolder() = default;
  explicit OpenedFolder(::HANDLE h) : handle_(h) {
    if (Valid()) identity_ = win32native::IdentityOf(h, &attributes_);
  }
  bool Valid() const { return handle_.Valid(); }
  ::HANDLE Release() { return handle_.Release(); }
  const FileIdentity& identity() const { return identity_; }
  ::DWORD attributes() const { return attributes_; }

 private:
  win32native::UniqueHandle handle_;
  FileIdentity identity_;
  ::DWORD attributes_ = 0;
};

// Folders whose requests did not answer, each said once until it answers.
std::set<std::wstring>& Unanswered() {
  static std::set<std::wstring> paths;
  return paths;
}

// A folder's request made by a helper; a folder that does not answer in time
// fails, said once.
template <class T, class F>
T AskFor(const std::wstring& path, F request) {
  std::optional<T> answer = win32native::AskInTime<T>(std::move(request));
  const std::wstring key = win32native::FolderKey(path);
  if (!answer) {
    if (Unanswered().insert(key).second) Warn(PathToLine(path) + " does not answer");
    Fail("Device I/O error: " + win32native::Narrow(path));
  }
  if (Unanswered().erase(key) > 0) Warn(PathToLine(path) + " answers again");
  return std::move(*answer);
}

// A listing as a helper made it: the names of one kind, or the error.
struct Listing {
  std::vector<std::wstring> names;
  enum class Result { kListed, kNotFound, kBroken } result = Result::kListed;
};

// A folder handle that lets everyone else read, write, rename and delete.
::HANDLE OpenFolderHandle(const std::wstring& path, bool followReparse) {
  return Calls().createFile(
      path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (followReparse ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

::HANDLE OpenFolderIn(::HANDLE parent, const std::wstring& name);

class NativeFolder final : public Folder {
 public:
  // Takes the handle, which must be a real folder's. A top folder the walk
  // enters is watched, with its tree, before anything in it is listed.
  NativeFolder(std::filesystem::path path, OpenedFolder opened, std::wstring top, bool isTop,
               bool entered = true)
      : path_(std::move(path)) {
    open_.top = std::move(top);
    open_.identity = opened.identity();
    const DWORD attributes = opened.attributes();
    if (!opened.Valid() || !open_.identity.known || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (!isTop && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)))
      Fail("Path not found: " + win32native::Narrow(path_.native()));
    open_.handle = opened.Release();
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
    if (name.empty() || name == L"." || name == L".." || name.find(L'\0') != std::wstring::npos)
      Fail("Path not found: " + win32native::Narrow(path.native()));
    const std::filesystem::path sub = path_ / name;
    // The helper has its own copy of this folder's handle, which it may
    // outlive.
    const std::shared_ptr<void> parent = CopyHandle();
    OpenedFolder opened = AskFor<OpenedFolder>(
        sub.native(), [parent, name] { return OpenedFolder(OpenFolderIn(parent.get(), name)); });
    if (!opened.Valid()) Fail("Path not found: " + win32native::Narrow(path.native()));
    return std::make_unique<NativeFolder>(sub, std::move(opened), open_.top, false);
  }

  const FolderHandle* Handle() const override { return &open_; }
  FileIdentity Identity() const override { return open_.identity; }

 private:
  std::vector<std::filesystem::path> List(Kind kind) const {
    std::vector<std::filesystem::path> out;
    if (onlyFiles_ && kind != Kind::kFiles) return out;
    const Listing listing = AskFor<Listing>(
        path_.native(),
        onlyFiles_ ? std::function<Listing()>(
                         [folder = path_, only = only_] { return OnlyPlainFiles(folder, only); })
                   : std::function<Listing()>([folder = path_, kind] { return ListByName(folder, kind); }));
    if (listing.result == Listing::Result::kNotFound)
      Fail("Path not found: " + win32native::Narrow(path_.native()));
    if (listing.result == Listing::Result::kBroken)
      Fail("Device I/O error: " + win32native::Narrow(path_.native()));
    out.reserve(listing.names.size());
    for (const std::wstring& name : listing.names) out.push_back(path_ / name);
    return out;
  }

  // Of the arrived names, those that are plain files now.
  static Listing OnlyPlainFiles(const std::filesystem::path& folder, const std::wstring& only) {
    Listing out;
    for (std::size_t at = 0; at < only.size();) {
      const std::size_t end = only.find(L'\0', at);
      std::wstring name = only.substr(at, end - at);
      const DWORD a = Calls().getAttributes((folder / name).c_str());
      if (a != INVALID_FILE_ATTRIBUTES &&
          !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
        out.names.push_back(std::move(name));
      at = end + 1;
    }
    return out;
  }

  static Listing ListByName(const std::filesystem::path& folder, Kind kind) {
    Listing out;
    WIN32_FIND_DATAW data{};
    const std::wstring pattern = (folder / L"*").native();
    const ::HANDLE find = Calls().findFirst(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
      // A drive's root has no "." entry, so an empty root finds nothing.
      if (::GetLastError() != ERROR_FILE_NOT_FOUND) out.result = Listing::Result::kNotFound;
      return out;
    }
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const DWORD a = data.dwFileAttributes;
      if (a & FILE_ATTRIBUTE_REPARSE_POINT) continue;
      const bool isFolder = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if ((kind == Kind::kFolders) == isFolder && !(a & FILE_ATTRIBUTE_DEVICE))
        out.names.push_back(std::move(name));
    } while (Calls().findNext(find, &data));
    const DWORD err = ::GetLastError();
    ::FindClose(find);
    if (err != ERROR_NO_MORE_FILES) out.result = Listing::Result::kBroken;
    return out;
  }

  // A copy of this folder's handle for a helper, closed when the last user
  // lets go; null where none can be had.
  std::shared_ptr<void> CopyHandle() const {
    ::HANDLE copy = nullptr;
    const ::HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, open_.handle, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
      Fail("Path not found: " + win32native::Narrow(path_.native()));
    return std::shared_ptr<void>(copy, ::CloseHandle);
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
  const ::HANDLE h =
      Calls().openRelative(parent, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           win32native::kDirectoryFile | win32native::kOpenReparsePoint, nullptr);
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
    if (w.find(L'\0') != std::wstring::npos) Fail("Path not found: " + win32native::Narrow(w));
    OpenedFolder opened = AskFor<OpenedFolder>(w, [w] {
      const DWORD a = Calls().getAttributes(w.c_str());
      if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return OpenedFolder();
      // The top folder's own path is the user's choice: a junction there is followed.
      return OpenedFolder(OpenFolderHandle(w, true));
    });
    if (!opened.Valid()) Fail("Path not found: " + win32native::Narrow(w));
    return std::make_unique<NativeFolder>(path, std::move(opened), win32native::FolderKey(w), true);
  }
};

}  // namespace

namespace win32native {

std::unique_ptr<Folder> ReopenFolder(const std::wstring& top, const std::wstring& path, std::wstring names) {
  const bool below =
      path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == L'\\';
  if (!below && path != top) return nullptr;
  const std::wstring topPath = top.size() == 2 && top[1] == L':' ? top + L"\\" : top;
  std::optional<OpenedFolder> opened;
  Guarded([&] {
    opened = AskFor<OpenedFolder>(path, [topPath, path, below, start = top.size() + 1] {
      ::HANDLE h = OpenFolderHandle(topPath, true);
      if (h == INVALID_HANDLE_VALUE) return OpenedFolder();
      for (std::size_t at = start; below && at <= path.size();) {
        std::size_t end = path.find(L'\\', at);
        if (end == std::wstring::npos) end = path.size();
        const std::wstring name = path.substr(at, end - at);
        const ::HANDLE next =
            name.empty() || name == L"." || name == L".." ? INVALID_HANDLE_VALUE : OpenFolderIn(h, name);
        ::CloseHandle(h);
        if (next == INVALID_HANDLE_VALUE) return OpenedFolder();
        h = next;
        at = end + 1;
      }
      return OpenedFolder(h);
    });
  });
  if (!opened || !opened->Valid()) return nullptr;
  std::unique_ptr<NativeFolder> folder;
  Guarded([&] {
    folder = std::make_unique<NativeFolder>(path == top ? topPath : path, std::move(*opened), top,
                                            path == top, false);
  });
  if (folder && !names.empty()) folder->OnlyFiles(std::move(names));
  return folder;
}

}  // namespace win32native

std::unique_ptr<FileSystemObject> CreateNativeFileSystemObject() {
  return std::make_unique<NativeFileSystemObject>();
}

}  // namespace platform
