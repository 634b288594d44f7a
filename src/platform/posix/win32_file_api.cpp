// The Win32 file functions (CreateFileW, ReadFile, ...) emulated over POSIX
// descriptors, so that the containment code runs unchanged on Linux. Each
// handle is an entry of the handle table (handle_table.cpp), which weighs
// every open by the Win32 sharing rule.
#include "platform/win32_file_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/file_identity.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/hold_triggers.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/win32_file_emulation.h"

namespace platform::win32api {

namespace {

constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

}  // namespace

HANDLE CreateFileW(const PathChar* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, void*,
                   DWORD dwCreationDisposition, DWORD, HANDLE) {
  return Open(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition, {});
}

// The code page's bytes are the file name's bytes here.
HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, void*,
                   DWORD dwCreationDisposition, DWORD, HANDLE) {
  return Open(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition, {});
}

DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  const auto it = t.entries.find(hFile);
  struct stat st {};
  if (it == t.entries.end() || ::fstat(it->second.fd.get(), &st) != 0) return INVALID_FILE_SIZE;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  return static_cast<DWORD>(size & 0xFFFFFFFFu);
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  const auto it = t.entries.find(hFile);
  if (it == t.entries.end()) return INVALID_SET_FILE_POINTER;
  Entry& e = it->second;
  // Without a high part the distance is a signed 32-bit value.
  std::int64_t distance = lDistanceToMove;
  if (lpDistanceToMoveHigh)
    distance = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*lpDistanceToMoveHigh)) << 32) |
        static_cast<std::uint32_t>(lDistanceToMove));
  std::int64_t base = 0;
  if (dwMoveMethod == FILE_CURRENT) {
    base = e.offset;
  } else if (dwMoveMethod == FILE_END) {
    struct stat st {};
    if (::fstat(e.fd.get(), &st) != 0) return INVALID_SET_FILE_POINTER;
    base = st.st_size;
  } else if (dwMoveMethod != FILE_BEGIN) {
    return INVALID_SET_FILE_POINTER;
  }
  std::int64_t target = 0;
  if (__builtin_add_overflow(base, distance, &target) || target < 0) return INVALID_SET_FILE_POINTER;
  e.offset = static_cast<off_t>(target);
  const auto pos = static_cast<std::uint64_t>(target);
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(pos >> 32);
  return static_cast<DWORD>(pos & 0xFFFFFFFFu);
}

BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              void* lpOverlapped) {
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  if (lpOverlapped != nullptr) return 0;  // synchronous handles only
  Table& t = table();
  std::lock_guard lock(t.mutex);
  const auto it = t.entries.find(hFile);
  if (it == t.entries.end()) return 0;
  Entry& e = it->second;
  if (!(e.access & FILE_READ_DATA)) return 0;
  if (nNumberOfBytesToRead > 0 && lpBuffer == nullptr) return 0;
  auto* out = static_cast<char*>(lpBuffer);
  DWORD done = 0;
  bool ok = true;
  while (done < nNumberOfBytesToRead) {
    const ssize_t n =
        ::pread(e.fd.get(), out + done, nNumberOfBytesToRead - done, e.offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  e.offset += static_cast<off_t>(done);
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
  return ok ? 1 : 0;
}

BOOL CloseHandle(HANDLE hObject) {
  Table& t = table();
  Entry e;
  bool release = false;
  {
    std::lock_guard lock(t.mutex);
    const auto it = t.entries.find(hObject);
    if (it == t.entries.end()) return 0;
    e = std::move(it->second);
    t.entries.erase(it);
    // A hold still asked for goes with its handle.
    release = e.holdAsked && !OtherHoldAsked(t, hObject, e);
  }
  if (release) GiveBackHold(e);
  return 1;  // the descriptor closes with `e`
}

// Only clearing is supported: it lifts the inode flags that stop a delete.
BOOL SetFileAttributesW(const PathChar* lpFileName, DWORD dwFileAttributes) {
  if (lpFileName == nullptr || *lpFileName == '\0') return 0;
  struct stat before {};
  if (::lstat(lpFileName, &before) != 0) return 0;
  if (dwFileAttributes & 0x1) return 1;                                // read-only: nothing to lift
  if (!S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) return 1;  // links and devices carry no flags
  const posix::UniqueFd fd(::open(lpFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return 0;
  struct stat st {};
  const bool ok = ::fstat(fd.get(), &st) == 0 && posix::IsFile(st, before) && ClearInodeFlags(fd.get());
  return ok ? 1 : 0;
}

BOOL DeleteFileW(const PathChar* lpFileName) {
  if (lpFileName == nullptr || *lpFileName == '\0') return 0;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  struct stat st {};
  if (::lstat(lpFileName, &st) != 0 || S_ISDIR(st.st_mode) || !DeleteShared(t, st.st_dev, st.st_ino))
    return 0;
  return ::unlink(lpFileName) == 0 ? 1 : 0;
}

}  // namespace platform::win32api
