// The signature file's folder watched by ReadDirectoryChangesW for the file's
// own name. Windows tells of a write, not of its close: once the name has
// been quiet a moment the file is opened denying writers, which succeeds
// only when no writer has it open any more, and read whole. A thread of its
// own waits and reads, so that no file system holds the window's thread.
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/codepage.h"
#include "platform/failure.h"
#include "platform/signature_watch.h"
#include "platform/win32/native.h"

namespace platform {

namespace {

constexpr ::DWORD kFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
constexpr ::DWORD kQuietMs = 200;
constexpr std::size_t kBufferDwords = 4096;

std::string Reason(const std::string& what, ::DWORD error) {
  return what + ": error " + std::to_string(error);
}

class Handle {
 public:
  explicit Handle(::HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() {
    if (h_ != nullptr) ::CloseHandle(h_);
  }
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ::HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  ::HANDLE h_;
};

// False while a writer still has the file open: it is tried again.
bool ReadWhole(const std::wstring& path, SignatureFileRead& out) {
  out = SignatureFileRead{};
  const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const ::DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return false;
    out.failure = Reason("cannot open it", error);
    return true;
  }
  ::BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    out.failure = "it is not a regular file";
    return true;
  }
  try {
    std::string bytes;
    std::vector<char> buffer(65536);
    for (;;) {
      ::DWORD n = 0;
      if (!::ReadFile(file.get(), buffer.data(), static_cast<::DWORD>(buffer.size()), &n, nullptr)) {
        out.failure = Reason("cannot read it", ::GetLastError());
        return true;
      }
      if (n == 0) break;
      bytes.append(buffer.data(), n);
    }
    out.bytes = std::move(bytes);
    out.read = true;
  } catch (const std::bad_alloc&) {
    out = SignatureFileRead{};
    out.failure = "out of memory";
  }
  return true;
}

// File names compare without regard to case, as the file system takes them.
bool SameName(const wchar_t* a, int aLength, const std::wstring& b) {
  return ::CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, a, aLength, b.c_str(),
                          static_cast<int>(b.size())) == CSTR_EQUAL;
}

class DirectorySignatureWatch final : public SignatureWatch {
 public:
  explicit DirectorySignatureWatch(const std::filesystem::path& path)
      : shared_(std::make_shared<SignatureMailbox>()) {
    const std::wstring folder = path.parent_path().native();
    Handle dir(::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!dir) Fail(Reason("cannot watch " + PathToDisplay(path.parent_path()), ::GetLastError()));
    Handle changed(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    stop_ = std::make_shared<Handle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!changed || !*stop_) Fail(Reason("no event", ::GetLastError()));
    // The thread issues the read itself (CancelIo reaches only its own), and
    // only once it has is the folder watched: a file put in place after this
    // returns is seen.
    std::promise<::DWORD> issued;
    std::future<::DWORD> watching = issued.get_future();
    std::thread(Run, shared_, stop_, std::move(dir), std::move(changed), path, std::move(issued)).detach();
    if (const ::DWORD error = watching.get(); error != 0)
      Fail(Reason("cannot watch " + PathToDisplay(path.parent_path()), error));
  }
  ~DirectorySignatureWatch() override { ::SetEvent(stop_->get()); }
  DirectorySignatureWatch(const DirectorySignatureWatch&) = delete;
  DirectorySignatureWatch& operator=(const DirectorySignatureWatch&) = delete;

  bool Take(SignatureFileRead& file) override { return shared_->Take(file); }

 private:
  static void Run(std::shared_ptr<SignatureMailbox> shared, std::shared_ptr<Handle> stop, Handle dir,
                  Handle changed, std::filesystem::path path, std::promise<::DWORD> issued) {
    const std::wstring name = path.filename().native();
    std::vector<::DWORD> buffer(kBufferDwords);
    ::OVERLAPPED overlapped{};
    overlapped.hEvent = changed.get();
    const auto issue = [&] {
      ::ResetEvent(changed.get());
      return ::ReadDirectoryChangesW(dir.get(), buffer.data(),
                                     static_cast<::DWORD>(buffer.size() * sizeof(::DWORD)), FALSE, kFilter,
                                     nullptr, &overlapped, nullptr) != 0;
    };
    if (!issue()) {
      issued.set_value(::GetLastError() != 0 ? ::GetLastError() : ERROR_GEN_FAILURE);
      return;
    }
    issued.set_value(0);
    bool pending = false;  // the file changed and has not been read since
    for (;;) {
      const ::HANDLE waits[2] = {changed.get(), stop->get()};
      const ::DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, pending ? kQuietMs : INFINITE);
      if (woke == WAIT_OBJECT_0 + 1 || woke == WAIT_FAILED) break;
      if (woke == WAIT_OBJECT_0) {
        ::DWORD bytes = 0;
        if (!::GetOverlappedResult(dir.get(), &overlapped, &bytes, FALSE)) break;
        // No room for what happened: it may have been the file.
        if (bytes == 0) pending = true;
        for (::DWORD at = 0; bytes != 0 && at < bytes;) {
          const auto* info = reinterpret_cast<const ::FILE_NOTIFY_INFORMATION*>(
              reinterpret_cast<const char*>(buffer.data()) + at);
          const bool arrived = info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_MODIFIED ||
                               info->Action == FILE_ACTION_RENAMED_NEW_NAME;
          if (arrived &&
              SameName(info->FileName, static_cast<int>(info->FileNameLength / sizeof(wchar_t)), name))
            pending = true;
          if (info->NextEntryOffset == 0) break;
          at += info->NextEntryOffset;
        }
        if (!issue()) break;
        continue;  // read once the name has been quiet a moment
      }
      if (!pending) continue;
      SignatureFileRead read;
      if (!ReadWhole(path.native(), read)) continue;
      pending = false;
      shared->Put(std::move(read));
    }
    // Issued by this thread, so CancelIo (Windows XP has no CancelIoEx) reaches it.
    ::CancelIo(dir.get());
    ::DWORD ignored = 0;
    ::GetOverlappedResult(dir.get(), &overlapped, &ignored, TRUE);
  }

  std::shared_ptr<SignatureMailbox> shared_;
  std::shared_ptr<Handle> stop_;
};

}  // namespace

std::unique_ptr<SignatureWatch> NativeSignatureWatch(const std::filesystem::path& path) {
  try {
    return std::make_unique<DirectorySignatureWatch>(path);
  } catch (const std::exception& e) {
    return NoSignatureWatch(e);
  }
}

}  // namespace platform
