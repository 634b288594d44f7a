// A listed file read for its fingerprint on a reader thread: opened relative
// to the reader's own copy of its folder's handle, never through a reparse
// point, only a plain disk file read, and always closed again. The kernel
// weighs the open against every other open of the file, as the open at the
// file's turn would be weighed. Every request that may wait on a share goes
// through the calls a test can stall, and one given up is cancelled.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

#include "platform/read_ahead.h"
#include "platform/share_rule.h"

// After the layer's own names, which the system's macros would replace.
// clang-format off
#include "platform/win32/native.h"
#include "platform/win32/folder_handle.h"
#include "platform/win32/requests.h"
// clang-format on

namespace platform {

namespace {

using win32native::Calls;

// Fills `window` from `offset`; bytes past the end stay 0, which is no failure.
bool ReadAt(::HANDLE h, std::int64_t offset, std::vector<unsigned char>& window) {
  std::size_t done = 0;
  while (done < window.size()) {
    const auto at = static_cast<std::uint64_t>(offset) + done;
    OVERLAPPED where{};
    where.Offset = static_cast<::DWORD>(at);
    where.OffsetHigh = static_cast<::DWORD>(at >> 32);
    ::DWORD n = 0;
    if (!Calls().readFile(h, window.data() + done, static_cast<::DWORD>(window.size() - done), &n, &where))
      return ::GetLastError() == ERROR_HANDLE_EOF;
    if (n == 0) break;
    done += n;
  }
  return true;
}

class Win32FileReader final : public FileReader {
 public:
  explicit Win32FileReader(::HANDLE folder) : folder_(folder) {}
  ~Win32FileReader() override { ::CloseHandle(folder_); }
  Win32FileReader(const Win32FileReader&) = delete;
  Win32FileReader& operator=(const Win32FileReader&) = delete;

  void Read(const wchar_t* name, const WindowPlan& plan, FileRead& out) const override {
    out.Reset(plan);
    const win32native::ThreadCancel& cancel = *win32native::CancelOfThisThread();
    if (cancel.Cancelled()) return Unanswered(out);
    ::DWORD error = 0;
    const ::HANDLE h =
        Calls().openRelative(folder_, name, FILE_READ_DATA, win32api::kShareAll,
                             win32native::kNonDirectoryFile | win32native::kOpenReparsePoint, &error);
    if (h == INVALID_HANDLE_VALUE) {
      if (cancel.Cancelled() || error == ERROR_OPERATION_ABORTED) return Unanswered(out);
      out.error = static_cast<int>(error);
      out.outcome = FileRead::Outcome::kFailed;
      return;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
      out.error = static_cast<int>(::GetLastError());
      out.outcome = FileRead::Outcome::kFailed;
    } else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
               ::GetFileType(h) != FILE_TYPE_DISK) {
      out.outcome = FileRead::Outcome::kNotRegular;
    } else {
      out.identity =
          FileIdentity{info.dwVolumeSerialNumber,
                       (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
      out.length = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                             info.nFileSizeLow);
      // The windows' places come from this open's own length.
      const bool shortFile = out.length < plan.longFrom;
      const bool read = ReadAt(h, shortFile ? plan.shortA : plan.longA, out.a) &&
                        ReadAt(h, shortFile ? plan.shortB : plan.longB, out.b);
      if (!read) out.error = static_cast<int>(::GetLastError());
      out.outcome = read ? FileRead::Outcome::kRead : FileRead::Outcome::kFailed;
    }
    ::CloseHandle(h);
    if (out.outcome != FileRead::Outcome::kRead &&
        (cancel.Cancelled() || out.error == static_cast<int>(ERROR_OPERATION_ABORTED)))
      Unanswered(out);
  }

  // Windows tells nothing of a name without asking its file system, which
  // a share may never answer: a reader looks at every turn.
  bool Names(const wchar_t* name, const FileIdentity& identity) const override {
    static_cast<void>(name);
    static_cast<void>(identity);
    return false;
  }

  // An open for its attributes only: no share mode refuses it and it reads
  // nothing, and a reparse point is looked at, not followed.
  bool Recheck(const wchar_t* name, const FileIdentity& identity, const WindowPlan& plan,
               FileRead& out) const override {
    const win32native::ThreadCancel& cancel = *win32native::CancelOfThisThread();
    if (cancel.Cancelled()) {
      Unanswered(out);
      return false;
    }
    ::DWORD error = 0;
    const ::HANDLE h =
        Calls().openRelative(folder_, name, 0, win32api::kShareAll, win32native::kOpenReparsePoint, &error);
    if (h != INVALID_HANDLE_VALUE) {
      ::DWORD attributes = 0;
      const FileIdentity now = win32native::IdentityOf(h, &attributes);
      const bool plain = (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
                         ::GetFileType(h) == FILE_TYPE_DISK;
      ::CloseHandle(h);
      if (plain && now.known && now == identity) return true;
    }
    if (cancel.Cancelled() || error == ERROR_OPERATION_ABORTED) {
      Unanswered(out);
      return false;
    }
    // Another file, or none, by that name now: as a read of it finds it.
    Read(name, plan, out);
    return false;
  }

  std::shared_ptr<ReaderCancel> Canceller() const override { return win32native::CancelOfThisThread(); }

 private:
  // Given up and cancelled: the share did not answer.
  static void Unanswered(FileRead& out) {
    out.outcome = FileRead::Outcome::kTimedOut;
    out.error = static_cast<int>(ERROR_OPERATION_ABORTED);
  }

  ::HANDLE folder_;
};

}  // namespace

std::shared_ptr<const FileReader> OpenFileReader(const Folder& folder) {
  const FolderHandle* handle = folder.Handle();
  if (handle == nullptr || handle->handle == nullptr || handle->handle == INVALID_HANDLE_VALUE)
    return nullptr;
  ::HANDLE copy = nullptr;
  const ::HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, handle->handle, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return nullptr;
  return std::make_shared<Win32FileReader>(copy);
}

// Windows readers make the plain calls only.
void ForcePlainReads(bool) {}

// No fork on Windows.
bool WatchForks() { return true; }

// Windows counts no thread's waits: the readers time their reads.
std::int64_t ThreadWaits() { return -1; }

std::size_t UsableCpus() {
  // The process's affinity (a job object's share is in it), else the machine's.
  DWORD_PTR mine = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &mine, &system) && mine != 0)
    return static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(mine)));
  return std::max(std::thread::hardware_concurrency(), 1U);
}

void YieldToTheWindow() { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

void DescribeFolder(const Folder& folder, DetectedFile& out) {
  const FolderHandle* handle = folder.Handle();
  out.folder = handle ? handle->identity : folder.Identity();
  if (handle == nullptr || handle->top.empty())
    out.top.clear();
  else if (out.top.native() != handle->top)
    out.top = handle->top;
}

}  // namespace platform
