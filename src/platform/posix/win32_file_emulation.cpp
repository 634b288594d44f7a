// An emulation of the Win32 file functions (CreateFileW, ReadFile, ...)
// over POSIX descriptors, so that the containment code runs unchanged on
// Linux: a process-wide handle table with the Win32 sharing rule checked per
// (device, inode). The kernel hold of a handle that refuses readers is asked
// for apart (RequestKernelHold), outside the table's lock.
// A file of a listed folder is opened through that folder's handle, never
// through a link, and only if it is a regular file.
#include "platform/posix/win32_file_emulation.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/file_open.h"
#include "platform/kernel_holds.h"
#include "platform/posix/file_identity.h"
#include "platform/posix/folder_handle.h"
#include "platform/posix/holds.h"
#include "platform/share_rule.h"

namespace platform::win32api {

namespace {

constexpr DWORD FILE_EXECUTE_ACCESS = FILE_EXECUTE;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

struct Entry {
  int fd = -1;
  DWORD access = 0;  // normalised
  DWORD share = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t offset = 0;
  std::int64_t sizeAtOpen = 0;  // what the open's own fstat saw
  FileIdentity folderIdentity;  // of the walk's folder it was opened in
  std::shared_ptr<const std::string> top;
  bool holdAsked = false;  // RequestKernelHold took this handle
};

struct Table {
  std::mutex mutex;
  std::map<HANDLE, Entry> entries;
  HANDLE next = 4;
};

Table& table() {
  static Table t;
  return t;
}

bool Conflicts(const Entry& a, DWORD access, DWORD share) {
  return win32api::Conflicts(a.access, a.share, access, share);
}

bool SameFile(const Entry& e, dev_t dev, ino_t ino) { return e.dev == dev && e.ino == ino; }

bool HoldsNoRead(const Entry& e) { return !(e.share & FILE_SHARE_READ); }

// Values run 4, 8, 12, ... as on the home platform; never 0 or -1, and
// independent of descriptor numbers. A value still in use is skipped.
HANDLE NextHandle(Table& t) {
  for (;;) {
    const HANDLE h = t.next;
    t.next = t.next > 0x7FFFFFF0 ? 4 : t.next + 4;
    if (!t.entries.contains(h)) return h;
  }
}

HANDLE Open(const char* name, DWORD desiredAccess, DWORD shareMode, DWORD disposition, const FileAt& at) {
  if (name == nullptr || *name == '\0') return INVALID_HANDLE_VALUE;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return INVALID_HANDLE_VALUE;
  const DWORD access = Normalise(desiredAccess);
  const bool wantRead = access & (FILE_READ_DATA | FILE_EXECUTE_ACCESS);
  const bool wantWrite = access & kWriteClass;
  if (disposition == TRUNCATE_EXISTING && !wantWrite) return INVALID_HANDLE_VALUE;

  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (wantRead && wantWrite)
    flags |= O_RDWR;
  else if (wantWrite)
    flags |= O_WRONLY;
  else if (wantRead)
    flags |= O_RDONLY;
  else
    flags |= O_PATH;
  if (disposition == CREATE_NEW) flags |= O_CREAT | O_EXCL;
  if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) flags |= O_CREAT;
  if ((flags & O_CREAT) && (flags & O_PATH)) flags = (flags & ~O_PATH) | O_RDONLY;

  Table& t = table();
  std::lock_guard lock(t.mutex);
  // A file the walk listed: through its folder's handle, refusing a link in
  // its place (O_PATH then opens the link itself, refused below).
  const FolderHandle* folder = at.folder ? at.folder->Handle() : nullptr;
  const char* leaf = nullptr;
  if (folder) {
    const char* slash = std::strrchr(name, '/');
    leaf = slash ? slash + 1 : name;
    if (*leaf == '\0' || std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0)
      return INVALID_HANDLE_VALUE;
  }
  const int fd = folder ? ::openat(folder->fd, leaf, flags | O_NOFOLLOW, 0666) : ::open(name, flags, 0666);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  struct stat st {};
  // Folders open only with backup semantics on the home platform. Of a
  // listed folder only regular files are read, anything else closed unread.
  const FileIdentity* required = at.identity;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || (folder && !S_ISREG(st.st_mode)) ||
      (required && !posix::IsFile(st, *required))) {
    ::close(fd);
    return INVALID_HANDLE_VALUE;
  }
  for (const auto& [h, e] : t.entries) {
    if (SameFile(e, st.st_dev, st.st_ino) && Conflicts(e, access, shareMode)) {
      ::close(fd);
      return INVALID_HANDLE_VALUE;
    }
  }
  // Truncate only once the sharing rule has admitted us.
  if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && S_ISREG(st.st_mode) &&
      st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return INVALID_HANDLE_VALUE;
  }
  // Regular files ignore O_NONBLOCK; only others (FIFOs, devices) need it
  // cleared, which spares the scan's hot path two calls per file.
  if (!S_ISREG(st.st_mode)) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const bool truncated = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  Entry entry{fd, access, shareMode, st.st_dev, st.st_ino, 0, truncated ? 0 : st.st_size, {}, {}};
  if (folder) {
    entry.folderIdentity = folder->identity;
    entry.top = folder->top;
  }
  const HANDLE h = NextHandle(t);
  t.entries.emplace(h, entry);
  return h;
}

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
  if (it == t.entries.end() || ::fstat(it->second.fd, &st) != 0) return INVALID_FILE_SIZE;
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
    if (::fstat(e.fd, &st) != 0) return INVALID_SET_FILE_POINTER;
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
        ::pread(e.fd, out + done, nNumberOfBytesToRead - done, e.offset + static_cast<off_t>(done));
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

namespace {

bool DeleteShared(Table& t, dev_t dev, ino_t ino) {
  for (const auto& [h, e] : t.entries)
    if (SameFile(e, dev, ino) && !(e.share & FILE_SHARE_DELETE)) return false;
  return true;
}

}  // namespace

std::unique_lock<std::mutex> LockHandles() { return std::unique_lock(table().mutex); }

bool DeleteShared(dev_t dev, ino_t ino) { return DeleteShared(table(), dev, ino); }

bool ClearInodeFlags(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
    return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL;  // no flags on this file system
  const int cleared = flags & ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
  return cleared == flags || ::ioctl(fd, FS_IOC_SETFLAGS, &cleared) == 0;
}

namespace {

bool OtherHoldAsked(const Table& t, HANDLE h, const Entry& e) {
  for (const auto& [other, o] : t.entries)
    if (other != h && o.holdAsked && SameFile(o, e.dev, e.ino)) return true;
  return false;
}

}  // namespace

// The hold client is told outside the table's lock, through a descriptor of
// its own: it takes its own locks and may call back.
void AskHold(HANDLE h, bool hold) {
  Table& t = table();
  int fd = -1;
  {
    std::lock_guard lock(t.mutex);
    const auto it = t.entries.find(h);
    if (it == t.entries.end() || !HoldsNoRead(it->second) || it->second.holdAsked == hold) return;
    it->second.holdAsked = hold;
    // One hold per file: the first handle asks, the last one gives it back.
    if (OtherHoldAsked(t, h, it->second)) return;
    fd = ::fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      it->second.holdAsked = !hold;  // a hold not given back goes with the handle's close
      return;
    }
  }
  if (hold)
    holds::Add(fd);
  else
    holds::Remove(fd);
  ::close(fd);
}

BOOL CloseHandle(HANDLE hObject) {
  Table& t = table();
  Entry e;
  bool release = false;
  {
    std::lock_guard lock(t.mutex);
    const auto it = t.entries.find(hObject);
    if (it == t.entries.end()) return 0;
    e = it->second;
    t.entries.erase(it);
    // A hold still asked for goes with its handle.
    release = e.holdAsked && !OtherHoldAsked(t, hObject, e);
  }
  if (release) holds::Remove(e.fd);
  ::close(e.fd);
  return 1;
}

// Only clearing is supported: it lifts the inode flags that stop a delete.
BOOL SetFileAttributesW(const PathChar* lpFileName, DWORD dwFileAttributes) {
  if (lpFileName == nullptr || *lpFileName == '\0') return 0;
  struct stat before {};
  if (::lstat(lpFileName, &before) != 0) return 0;
  if (dwFileAttributes & 0x1) return 1;                                // read-only: nothing to lift
  if (!S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) return 1;  // links and devices carry no flags
  const int fd = ::open(lpFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && posix::IsFile(st, before) && ClearInodeFlags(fd);
  ::close(fd);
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

namespace platform {

win32api::HANDLE OpenFileAt(const FileAt& at, const win32api::PathChar* path, win32api::DWORD desiredAccess,
                            win32api::DWORD shareMode) {
  return win32api::Open(path, desiredAccess, shareMode, win32api::OPEN_EXISTING, at);
}

bool OpenAdmitted(const FileIdentity& file, win32api::DWORD access, win32api::DWORD share) {
  if (!file.known) return false;
  auto& t = win32api::table();
  std::lock_guard lock(t.mutex);
  const win32api::DWORD normalised = win32api::Normalise(access);
  for (const auto& [h, e] : t.entries)
    if (static_cast<std::uint64_t>(e.dev) == file.device && static_cast<std::uint64_t>(e.ino) == file.inode &&
        win32api::Conflicts(e.access, e.share, normalised, share))
      return false;
  return true;
}

std::int64_t DescribeHandle(win32api::HANDLE h, DetectedFile& out) {
  auto& t = win32api::table();
  std::lock_guard lock(t.mutex);
  const auto it = t.entries.find(h);
  if (it == t.entries.end()) {
    out.identity = {};
    out.folder = {};
    out.top.clear();
    return -1;
  }
  const auto& e = it->second;
  out.identity = FileIdentity{static_cast<std::uint64_t>(e.dev), static_cast<std::uint64_t>(e.ino), true};
  out.folder = e.folderIdentity;
  if (!e.top)
    out.top.clear();
  else if (out.top.native() != *e.top)
    out.top = *e.top;
  return e.sizeAtOpen;
}

}  // namespace platform
