// The handle table of the emulated Win32 file functions, and the one open
// they all go through: the Win32 sharing rule checked per (device, inode)
// against the process's own handles. A file of a listed folder is opened
// through that folder's handle, never through a link, and only if it is a
// regular file.
#include "platform/posix/handle_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/codepage.h"
#include "platform/posix/file_identity.h"
#include "platform/posix/folder_handle.h"
#include "platform/posix/folder_steps.h"
#include "platform/posix/reader_process.h"
#include "platform/share_rule.h"

namespace platform::win32api {

namespace {

constexpr DWORD FILE_EXECUTE_ACCESS = FILE_EXECUTE;

bool Conflicts(const Entry& a, DWORD access, DWORD share) {
  return win32api::Conflicts(a.access, a.share, access, share);
}

// Values run 4, 8, 12, ... as on the home platform; never 0 or -1, and
// independent of descriptor numbers. A value still in use is skipped.
HANDLE NextHandle(Table& t) {
  for (;;) {
    const HANDLE h = t.next;
    t.next = t.next > 0x7FFFFFF0 ? 4 : t.next + 4;
    if (!t.entries.contains(h)) return h;
  }
}

// The file `leaf` of a folder that may stop answering, opened by a reader
// process: its handle and what its fstat saw; false where the open failed
// or did not answer in time.
bool OpenByReader(const Folder& listed, const FolderHandle& folder, const char* leaf, int flags,
                  posix::UniqueFd& fd, struct stat& st) {
  // Kept by the step itself, which may outlive this call.
  struct Asked {
    posix::UniqueFd dir;
    std::string leaf;
    int flags = 0;
    bool told = false;
    posix::OpenedFile out;
  };
  auto a = std::make_shared<Asked>();
  a->dir = posix::UniqueFd(::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0));
  if (!a->dir) return false;
  a->leaf = leaf;
  a->flags = flags;
  if (!posix::AskReader(
          folder.identity.device, PathToLine(listed.Path()),
          [a](posix::ReaderProcess& p) { a->told = p.OpenFile(a->dir.get(), a->leaf, a->flags, a->out); }) ||
      !a->told || !a->out.fd)
    return false;
  fd = std::move(a->out.fd);
  st = {};
  st.st_dev = static_cast<dev_t>(a->out.identity.device);
  st.st_ino = static_cast<ino_t>(a->out.identity.inode);
  st.st_mode = static_cast<mode_t>(a->out.mode);
  st.st_size = static_cast<off_t>(a->out.size);
  return true;
}

}  // namespace

Table& table() {
  static Table t;
  return t;
}

bool SameFile(const Entry& e, dev_t dev, ino_t ino) { return e.dev == dev && e.ino == ino; }

bool HoldsNoRead(const Entry& e) { return !(e.share & FILE_SHARE_READ); }

bool DeleteShared(Table& t, dev_t dev, ino_t ino) {
  for (const auto& [h, e] : t.entries)
    if (SameFile(e, dev, ino) && !(e.share & FILE_SHARE_DELETE)) return false;
  return true;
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
  posix::UniqueFd fd;
  struct stat st {};
  // Its file system may stop answering: opened by a reader process while
  // the loop is served, so before the table's lock (the loop may open or
  // close files meanwhile).
  const bool byReader = folder && folder->mayStop;
  if (byReader && !OpenByReader(*at.folder, *folder, leaf, flags, fd, st)) return INVALID_HANDLE_VALUE;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (!byReader) {
    fd = posix::UniqueFd(folder ? ::openat(folder->fd, leaf, flags | O_NOFOLLOW, 0666)
                                : ::open(name, flags, 0666));
    if (!fd || ::fstat(fd.get(), &st) != 0) return INVALID_HANDLE_VALUE;
  }
  // Folders open only with backup semantics on the home platform. Of a
  // listed folder only regular files are read, anything else closed unread.
  const FileIdentity* required = at.identity;
  if (S_ISDIR(st.st_mode) || (folder && !S_ISREG(st.st_mode)) || (required && !posix::IsFile(st, *required)))
    return INVALID_HANDLE_VALUE;
  for (const auto& [h, e] : t.entries)
    if (SameFile(e, st.st_dev, st.st_ino) && Conflicts(e, access, shareMode)) return INVALID_HANDLE_VALUE;
  // Truncate only once the sharing rule has admitted us.
  if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && S_ISREG(st.st_mode) &&
      st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0)
    return INVALID_HANDLE_VALUE;
  // Regular files ignore O_NONBLOCK; only others (FIFOs, devices) need it
  // cleared, which spares the scan's hot path two calls per file.
  if (!S_ISREG(st.st_mode)) (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  const bool truncated = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  Entry entry{std::move(fd), access, shareMode, st.st_dev, st.st_ino, 0, truncated ? 0 : st.st_size, {}, {}};
  if (folder) {
    entry.folderIdentity = folder->identity;
    entry.top = folder->top;
  }
  const HANDLE h = NextHandle(t);
  t.entries.emplace(h, std::move(entry));
  return h;
}

}  // namespace platform::win32api
