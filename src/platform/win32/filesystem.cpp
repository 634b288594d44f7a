// The folder listing over FindFirstFileW/FindNextFileW. Reparse points
// (junctions, symbolic links) are neither files nor subfolders, so a walk
// never leaves the tree it was given.
#include "platform/filesystem.h"

#include "platform/failure.h"
#include "platform/win32/native.h"

namespace platform {

namespace {

enum class Kind { kFiles, kFolders };

class NativeFolder final : public Folder {
 public:
  explicit NativeFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path Path() const override { return path_; }
  std::vector<std::filesystem::path> Files() override { return List(Kind::kFiles); }
  std::vector<std::filesystem::path> SubFolders() override { return List(Kind::kFolders); }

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
};

class NativeFileSystemObject final : public FileSystemObject {
 public:
  std::unique_ptr<Folder> GetFolder(const std::filesystem::path& path) override {
    const std::wstring& w = path.native();
    const DWORD a = w.find(L'\0') == std::wstring::npos ? ::GetFileAttributesW(w.c_str()) : INVALID_FILE_ATTRIBUTES;
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) Fail("Path not found: " + native::Narrow(w));
    return std::make_unique<NativeFolder>(path);
  }
};

}  // namespace

std::unique_ptr<FileSystemObject> CreateNativeFileSystemObject() { return std::make_unique<NativeFileSystemObject>(); }

}  // namespace platform
