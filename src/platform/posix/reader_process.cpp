// The reader process: forked by its reader thread without the fork's
// handlers (the other threads' locks may be held, and are never touched),
// it keeps only its socket, and serves one request at a time with plain
// system calls on memory its thread gave it before the fork.
#include "platform/posix/reader_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/content_watch.h"
#include "platform/posix/folder_open.h"

namespace platform::posix {

namespace {

// Each message on the socket starts with one of these kinds. Serve treats every kind from kOpen
// through kOpenFile as a Step and everything else as a Request, so a new step kind must sit inside
// that range. kEntries and kLinked only ever travel from the process to its thread.
enum Kind : std::uint32_t {
  kFolder = 1,
  kRead,
  kRecheck,
  kGo,
  kResult,
  kLinked,
  // The window's thread's steps: a folder opened, listed, its names' kinds told, watched.
  kOpen,
  kList,
  kKinds,
  kWatch,
  kLook,
  kUnlink,
  kOpenFile,
  kEntries,
};
// The outcome of a recheck whose name still holds the asked regular file. Its answer carries no
// windows, and Answer_ returns at once with stands set.
constexpr std::int32_t kStands = -1;
// The longest single name sent. Request::name keeps one more byte for its NUL, and Request_, Name
// and OpenFile turn longer names away before anything is sent.
constexpr std::size_t kNameMax = 255;
// The largest window size. A read's answer carries two windows, so kAnswerMax keeps room for twice
// this.
constexpr std::size_t kMaxWindow = 32768;

// A read-path message. Only the fields before name, then the name and its NUL, are sent, so its
// length on the wire varies. It is received into the same buffer start as a Step, and kind is the
// first field of both, which lets Serve dispatch on req.kind whichever it is.
struct Request {
  std::uint32_t kind;
  std::uint32_t mask;  // kFolder: what a linked file's watch takes
  // The length of each of the two windows; Serve ends the process above kMaxWindow.
  std::uint64_t size;
  // A file shorter than longFrom is read at shortA and shortB, any other at longA and longB. For
  // example, with longFrom 4096 a file of 1000 bytes is read at shortA and shortB.
  std::int64_t longFrom, shortA, shortB, longA, longB;
  // Also copied for kRead, but only a recheck compares them.
  std::uint64_t device, inode;  // kRecheck: the file read
  char name[kNameMax + 1];
};

// The fixed header of every reply, followed by a payload that depends on the kind: two windows for
// a read, entries for a listing, one byte per name for kinds. wd and length are reused by steps
// for a mode and a file system type.
struct Answer {
  std::uint32_t kind;
  std::int32_t outcome;  // a FileRead::Outcome, or kStands
  std::int32_t error;
  std::int32_t wd;  // kLinked: the watch, or -errno
  std::uint64_t device, inode;
  std::int64_t length;
  // then the two windows
};

// The largest reply: a header and two full windows. It is also the receive size on the thread's
// side and bounds each listing chunk.
constexpr std::size_t kAnswerMax = sizeof(Answer) + 2 * kMaxWindow;
// Requests of a batch that came while the process waited for a go.
constexpr std::size_t kQueued = ReaderProcess::kBatch;
// A ring of requests that arrived while ReadFile waited for kGo; head is the oldest and count how
// many there are. sizes keeps each received length so that Serve checks a queued request as if it
// had just come in.
struct Queue {
  std::size_t head = 0, count = 0;
  Request requests[kQueued];
  ssize_t sizes[kQueued];
};
// A step: its folder passed with it, its text (paths or names) after it.
constexpr std::size_t kStepText = 2 * kMaxWindow - 64;
// A window's-thread step. The caller fills it at the buffer's start, and SendStep sets kind and
// sends only up to the used part of text. Open places top then path in text, back to back; Kinds
// places NUL-separated names; Name and OpenFile place one name and its NUL.
struct Step {
  std::uint32_t kind;
  std::uint32_t use;  // kOpen: a FolderUse; kWatch: the watch's mask; kOpenFile: open flags
  std::uint32_t how;  // kOpen: a StepOpen
  std::uint32_t topLength, pathLength;
  // Nonzero only when device and inode hold an identity for OpenStep to check the folder against.
  std::uint32_t checked;  // kOpen: only the folder device, inode
  std::uint64_t device, inode;
  // The sender and Serve both keep topLength + pathLength within this size.
  char text[kStepText];
};
// Serve receives either message with sizeof(Step) as the limit into the same place, so every
// Request must fit in a Step.
static_assert(sizeof(Step) >= sizeof(Request));
// A listing's chunk of getdents64 records, in the process.
constexpr std::size_t kDirents = 32768;
// The buffer is laid out as a Step or Request, then the answer area, then the Queue, then the
// getdents64 chunk. The thread and its process each use their own copy after the fork.
constexpr std::size_t kBuffer = sizeof(Step) + kAnswerMax + sizeof(Queue) + kDirents;

// Never destroyed: reader threads may still start and end while the
// process exits.
std::mutex& ReapMutex() {
  // Allocated and never freed, so the mutex outlives any static destruction at exit.
  static auto* m = new std::mutex;
  return *m;
}
// The ids of processes killed but not yet waited for. It is guarded by ReapMutex and also
// allocated forever.
std::vector<pid_t>& Unreaped() {
  static auto* v = new std::vector<pid_t>;
  return *v;
}
// The readers started and not yet stopped; ReaderProcessesNotReaped adds Unreaped's size to it.
std::atomic<std::size_t> alive{0};

// Reaps the processes ended earlier that the kernel has let go of by now;
// never waits.
void ReapEnded() {
  // waitpid with WNOHANG never blocks.
  const std::lock_guard lock(ReapMutex());
  std::erase_if(Unreaped(), [](pid_t pid) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    // A pid leaves the list when it was just reaped, or when it is no longer a child of this
    // process (ECHILD). One still running (0) or failing otherwise stays for a later call.
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

// --- The process's side: async-signal-safe calls only. ---

#define VELMORIX_CHILD_CODE __attribute__((no_sanitize("address", "undefined", "thread")))

// On the SEQPACKET pair a message goes whole, so any non-negative count is success. Only EINTR is
// retried. MSG_NOSIGNAL turns a closed peer into EPIPE rather than SIGPIPE, and the process's
// callers _exit when this fails.
VELMORIX_CHILD_CODE bool Send(int sock, const void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(sock, data, size, MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// The next request, with the descriptors it carries into fds (-1 where none).
VELMORIX_CHILD_CODE ssize_t Receive(int sock, void* into, std::size_t size, int fds[2]) {
  // Room for two descriptors, the most a message carries: kFolder and kWatch each pass a folder
  // and an inotify instance.
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  for (;;) {
    iovec iov{into, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC marks each descriptor received as close-on-exec.
    const ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    // Reset on every outcome, including end of stream and error, so callers never close a stale
    // value.
    fds[0] = fds[1] = -1;
    if (n > 0)
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
          // The descriptor count comes from the header's length. Any beyond the first two are
          // closed, so none stay open unseen.
          const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (i < 2)
              fds[i] = fd;
            else
              ::close(fd);
          }
        }
    // 0 at the thread's end and negative on error; every caller ends the process on either.
    return n;
  }
}

// Fills size bytes from offset, stopping at end of file and leaving the rest as the zeros ReadFile
// wrote. Only a read error gives false. For example, 4096 bytes at offset 1000 of a 3000-byte file
// read 2000 bytes, then pread returns 0, the last 2096 stay zero, and the result is true.
VELMORIX_CHILD_CODE bool WindowAt(int fd, std::int64_t offset, unsigned char* window, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd, window + done, size - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// "/proc/self/fd/N" without the formatting functions, which may lock.
VELMORIX_CHILD_CODE void SelfFd(int fd, char* out) {
  // The digits are produced last first and written back in reverse: fd 57 gives "75", then
  // "/proc/self/fd/57". Callers pass 40 bytes, enough for the 14-byte prefix, ten digits and a
  // NUL.
  const char prefix[] = "/proc/self/fd/";
  std::memcpy(out, prefix, sizeof prefix - 1);
  char digits[12];
  int n = 0;
  unsigned value = static_cast<unsigned>(fd);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char* p = out + sizeof prefix - 1;
  while (n > 0) *p++ = digits[--n];
  *p = '\0';
}

// What the last kFolder passed: the folder that names are opened in, the linked-file inotify
// instance and its mask. Each is -1 or 0 until one arrives, and each kFolder closes the previous
// descriptors.
struct Held {
  int folder = -1;
  int inotify = -1;
  std::uint32_t mask = 0;
};

// One file as FileReader::Read reads it; a file of more than one link is
// watched on its own inode before its read, once its thread has taken the
// watch.
VELMORIX_CHILD_CODE void ReadFile(int sock, const Held& held, const Request& req, unsigned char* out,
                                  Queue& queue) {
  // The answer's fields stay zero unless a regular file is opened, and Answer_ keeps an identity
  // only when device or inode is nonzero.
  Answer answer{};
  answer.kind = kResult;
  unsigned char* a = out + sizeof(Answer);
  // Window b follows a directly, so the reply is exactly the header plus 2 × size bytes, which
  // Answer_ checks.
  unsigned char* b = a + req.size;
  // Zeroed first, so a failed or short read still sends zeros in both windows.
  std::memset(a, 0, 2 * req.size);
  // O_NOFOLLOW makes a link's name fail and O_NONBLOCK keeps a FIFO's open from blocking; fstat
  // then sorts out what is not regular.
  const int fd = ::openat(held.folder, req.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) {
    answer.error = errno;
    answer.outcome = static_cast<std::int32_t>(FileRead::Outcome::kFailed);
  } else if (::fstat(fd, &st) != 0) {
    answer.error = errno;
    answer.outcome = static_cast<std::int32_t>(FileRead::Outcome::kFailed);
  } else if (!S_ISREG(st.st_mode)) {
    answer.outcome = static_cast<std::int32_t>(FileRead::Outcome::kNotRegular);
  } else {
    answer.device = static_cast<std::uint64_t>(st.st_dev);
    answer.inode = static_cast<std::uint64_t>(st.st_ino);
    answer.length = static_cast<std::int64_t>(st.st_size);
    // The watch is added through /proc/self/fd, so it lands on this opened inode wherever its
    // other names lie. The process then sends kLinked and reads nothing until the thread answers
    // kGo.
    if (st.st_nlink > 1 && held.inotify >= 0) {
      char self[40];
      SelfFd(fd, self);
      Answer linked{};
      linked.kind = kLinked;
      const int wd = ::inotify_add_watch(held.inotify, self, held.mask);
      linked.wd = wd >= 0 ? wd : -errno;
      if (!Send(sock, &linked, sizeof linked)) ::_exit(0);
      // The thread may already have sent the batch's later requests, so each message before kGo is
      // stored at the ring's tail, and any descriptors that come with it are closed.
      for (;;) {
        Request& next = queue.requests[(queue.head + queue.count) % kQueued];
        int fds[2];
        const ssize_t got = Receive(sock, &next, sizeof next, fds);
        if (got <= 0) ::_exit(0);
        for (const int f : fds)
          if (f >= 0) ::close(f);
        if (next.kind == kGo) break;
        // The batch's later files: read after this one.
        if (queue.count == kQueued) ::_exit(0);
        queue.sizes[(queue.head + queue.count) % kQueued] = got;
        ++queue.count;
      }
    }
    // A file exactly longFrom long counts as long.
    const bool shortFile = answer.length < req.longFrom;
    const bool read = WindowAt(fd, shortFile ? req.shortA : req.longA, a, req.size) &&
                      WindowAt(fd, shortFile ? req.shortB : req.longB, b, req.size);
    // errno here is the failing pread's.
    if (!read) answer.error = errno;
    answer.outcome = static_cast<std::int32_t>(read ? FileRead::Outcome::kRead : FileRead::Outcome::kFailed);
  }
  if (fd >= 0) ::close(fd);
  std::memcpy(out, &answer, sizeof answer);
  // The full room for both windows is always sent, even for a failure.
  if (!Send(sock, out, sizeof(Answer) + 2 * req.size)) ::_exit(0);
}

// Sends `size` bytes with the descriptor `fd` (none where -1).
VELMORIX_CHILD_CODE bool SendWithFd(int sock, const void* data, std::size_t size, int fd) {
  // Without a descriptor it is a plain Send.
  if (fd < 0) return Send(sock, data, size);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  // The descriptor is copied into the control message; the receiver gets its own duplicate of it.
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  for (;;) {
    if (::sendmsg(sock, &msg, MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// A folder opened as the window's thread asked, passed back with its
// identity, its mode (in wd) and its file system's type (in length; -1 where
// it cannot be told).
VELMORIX_CHILD_CODE void OpenStep(int sock, int dir, const Step& step) {
  Answer answer{};
  answer.kind = kResult;
  // The identity is handed on only when the thread asked for a check.
  const FileIdentity wanted{step.device, step.inode, true};
  const FileIdentity* identity = step.checked != 0 ? &wanted : nullptr;
  const std::string_view top(step.text, step.topLength);
  const std::string_view path(step.text + step.topLength, step.pathLength);
  const auto use = static_cast<FolderUse>(step.use);
  UniqueFd fd;
  // The folder is opened below top by path, or below dir (the working folder where none came) by
  // path, or as dir's parent. The last needs a dir, and without one the step fails with EBADF.
  if (step.how == static_cast<std::uint32_t>(StepOpen::kBelowTop))
    fd = OpenFolderBelowTop(top, path, use, identity);
  else if (step.how == static_cast<std::uint32_t>(StepOpen::kBelow))
    fd = OpenFolder(dir >= 0 ? dir : AT_FDCWD, path, use, identity);
  else if (dir >= 0)
    fd = OpenParentFolder(dir, use);
  else
    errno = EBADF;
  struct stat st {};
  // On failure the descriptor is dropped, so the answer goes without one.
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    answer.error = errno;
    answer.outcome = static_cast<std::int32_t>(FileRead::Outcome::kFailed);
    fd.reset();
  } else {
    answer.outcome = static_cast<std::int32_t>(FileRead::Outcome::kRead);
    answer.device = static_cast<std::uint64_t>(st.st_dev);
    answer.inode = static_cast<std::uint64_t>(st.st_ino);
    // The mode travels in wd. length carries the file system type cut to 32 bits, or -1 where
    // fstatfs fails, and Open sets fsKnown from length being non-negative.
    answer.wd = static_cast<std::int32_t>(st.st_mode);
    struct statfs fs {};
    answer.length = ::fstatfs(fd.get(), &fs) == 0 ? static_cast<std::int64_t>(fs.f_type & 0xFFFFFFFFUL) : -1;
  }
  // The process's own copy closes when fd ends, after the thread has its duplicate.
  if (!SendWithFd(sock, &answer, sizeof answer, fd.get())) ::_exit(0);
}

// The regular files and folders of `fd` from its start, each as its type
// (DT_REG or DT_DIR), its name and a NUL, in chunks; the last chunk's
// outcome is 0 and its error says why the listing failed (wd 1: at an entry).
VELMORIX_CHILD_CODE void ListStep(int sock, int fd, unsigned char* out, unsigned char* dirents) {
  Answer answer{};
  answer.kind = kEntries;
  unsigned char* payload = out + sizeof(Answer);
  // Each chunk holds up to 2 × kMaxWindow bytes of entries, and any entry fits an empty chunk
  // since names stay short of that.
  const std::size_t room = kAnswerMax - sizeof(Answer);
  std::size_t used = 0;
  int error = fd < 0 ? EBADF : 0;
  // Rewound, so a descriptor already read from lists from its first entry again.
  if (error == 0 && ::lseek(fd, 0, SEEK_SET) < 0) error = errno;
  while (error == 0) {
    // Reads into the buffer's last region, kDirents bytes at a time, until 0 (the end) or an
    // error.
    const ssize_t n = ::getdents64(fd, dirents, kDirents);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n && error == 0;) {
      const auto* d = reinterpret_cast<const dirent64*>(dirents + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      // Skips "." and "..".
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      unsigned char type = d->d_type;
      // Some file systems leave the type unknown, so it is asked without following a link.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // Gone since it was listed: it is simply not there any more.
          if (errno == ENOENT) continue;
          error = errno;
          answer.wd = 1;
          break;
        }
        // Any other kind is left unknown and is skipped below.
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
      }
      if (type != DT_REG && type != DT_DIR) continue;
      const std::size_t length = std::strlen(name);
      // An entry takes a type byte, the name and a NUL, that is length + 2. When it does not fit,
      // the chunk so far goes out with outcome 1, meaning more follows, and the entry starts the
      // next chunk.
      if (used + length + 2 > room) {
        answer.outcome = 1;
        std::memcpy(out, &answer, sizeof answer);
        if (!Send(sock, out, sizeof answer + used)) ::_exit(0);
        used = 0;
      }
      payload[used++] = type;
      std::memcpy(payload + used, name, length + 1);
      used += length + 1;
    }
  }
  // A folder removed while held lists as empty: it is not there any more.
  struct stat st {};
  // A folder whose link count fell to zero was removed; it reports ENOENT.
  if (error == 0 && (::fstat(fd, &st) != 0 || st.st_nlink == 0)) error = ENOENT;
  answer.outcome = 0;
  answer.error = error;
  std::memcpy(out, &answer, sizeof answer);
  // The final chunk carries its entries only when there is no error.
  if (!Send(sock, out, sizeof answer + (error == 0 ? used : 0))) ::_exit(0);
}

// For each name of the step's text, 1 where it is a regular file now, else 0.
VELMORIX_CHILD_CODE void KindsStep(int sock, int fd, const Step& step, unsigned char* out) {
  Answer answer{};
  answer.kind = kResult;
  unsigned char* payload = out + sizeof(Answer);
  std::size_t count = 0;
  // Names are NUL-separated, and strnlen stops an unterminated last name at pathLength. For
  // example, "a\0bc\0" with pathLength 5 answers two bytes, one per name.
  for (std::size_t at = 0; at < step.pathLength;) {
    const char* name = step.text + at;
    const std::size_t length = ::strnlen(name, step.pathLength - at);
    struct stat st {};
    // A link, FIFO, socket or device is never opened.
    payload[count++] =
        fd >= 0 && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
    at += length + 1;
  }
  std::memcpy(out, &answer, sizeof answer);
  if (!Send(sock, out, sizeof answer + count)) ::_exit(0);
}

// The folder watched on the window's own inotify instance.
VELMORIX_CHILD_CODE void WatchStep(int sock, const int fds[2], std::uint32_t mask) {
  Answer answer{};
  answer.kind = kResult;
  // Both the folder and the inotify instance are needed; otherwise the answer's wd is -EBADF.
  if (fds[0] < 0 || fds[1] < 0) {
    answer.wd = -EBADF;
  } else {
    char self[40];
    SelfFd(fds[0], self);
    const int wd = ::inotify_add_watch(fds[1], self, mask);
    answer.wd = wd >= 0 ? wd : -errno;
  }
  if (!Send(sock, &answer, sizeof answer)) ::_exit(0);
}

// A name of the folder looked at (its identity, and its mode in wd) or
// unlinked, as the step asks; error says why not.
VELMORIX_CHILD_CODE void NameStep(int sock, int dir, Step& step) {
  Answer answer{};
  answer.kind = kResult;
  // Terminates the name at pathLength, clamped to the text's last byte.
  step.text[step.pathLength < kStepText ? step.pathLength : kStepText - 1] = '\0';
  struct stat st {};
  if (dir < 0) {
    answer.error = EBADF;
  } else if (step.kind == kUnlink) {
    // Flags 0: unlinkat removes only non-folders here.
    if (::unlinkat(dir, step.text, 0) != 0) answer.error = errno;
  } else if (::fstatat(dir, step.text, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    answer.error = errno;
  } else {
    answer.device = static_cast<std::uint64_t>(st.st_dev);
    answer.inode = static_cast<std::uint64_t>(st.st_ino);
    answer.wd = static_cast<std::int32_t>(st.st_mode);
  }
  if (!Send(sock, &answer, sizeof answer)) ::_exit(0);
}

// A file of the folder opened with the step's flags, never through a link,
// passed back with its identity, its mode (in wd) and its length.
VELMORIX_CHILD_CODE void OpenFileStep(int sock, int dir, Step& step) {
  Answer answer{};
  answer.kind = kResult;
  answer.outcome = static_cast<std::int32_t>(FileRead::Outcome::kFailed);
  step.text[step.pathLength < kStepText ? step.pathLength : kStepText - 1] = '\0';
  // The caller's flags always gain O_NOFOLLOW, O_CLOEXEC, O_NOCTTY and O_NONBLOCK. The mode 0666
  // matters only where the flags create a file.
  const int flags = static_cast<int>(step.use) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const int fd = dir >= 0 ? ::openat(dir, step.text, flags, 0666) : -1;
  struct stat st {};
  if (dir < 0) {
    answer.error = EBADF;
  } else if (fd < 0 || ::fstat(fd, &st) != 0) {
    answer.error = errno;
  } else {
    answer.outcome = static_cast<std::int32_t>(FileRead::Outcome::kRead);
    answer.device = static_cast<std::uint64_t>(st.st_dev);
    answer.inode = static_cast<std::uint64_t>(st.st_ino);
    answer.wd = static_cast<std::int32_t>(st.st_mode);
    answer.length = static_cast<std::int64_t>(st.st_size);
  }
  // The descriptor goes only with a success. This copy is closed either way, since the thread
  // receives its own.
  const bool sent = SendWithFd(sock, &answer, sizeof answer, answer.error == 0 ? fd : -1);
  if (fd >= 0) ::close(fd);
  if (!sent) ::_exit(0);
}

[[noreturn]] VELMORIX_CHILD_CODE void Serve(int sock, unsigned char* buffer) {
  Held held;
  // req and step both start the buffer, and kind is first in each, so req.kind dispatches
  // whichever was received.
  Request& req = *reinterpret_cast<Request*>(buffer);
  Step& step = *reinterpret_cast<Step*>(buffer);
  unsigned char* out = buffer + sizeof(Step);
  // Constructed in place so that head and count start at zero.
  Queue& queue = *new (buffer + sizeof(Step) + kAnswerMax) Queue;
  unsigned char* dirents = buffer + sizeof(Step) + kAnswerMax + sizeof(Queue);
  for (;;) {
    int fds[2] = {-1, -1};
    ssize_t n;
    // Requests queued during a wait for kGo are served first, in the order they came.
    if (queue.count > 0) {
      std::memcpy(&req, &queue.requests[queue.head], sizeof req);
      n = queue.sizes[queue.head];
      queue.head = (queue.head + 1) % kQueued;
      --queue.count;
    } else {
      // Up to sizeof(Step), which also covers any Request.
      n = Receive(sock, &step, sizeof step, fds);
    }
    if (n <= 0) ::_exit(0);
    if (req.kind >= kOpen && req.kind <= kOpenFile) {
      // A step too short for its header, or whose lengths pass the text, ends the process.
      // Comparing pathLength with kStepText - topLength keeps the sum from overflowing.
      if (static_cast<std::size_t>(n) < offsetof(Step, text) || step.topLength > kStepText ||
          step.pathLength > kStepText - step.topLength)
        ::_exit(0);
      if (req.kind == kOpen) OpenStep(sock, fds[0], step);
      if (req.kind == kList) ListStep(sock, fds[0], out, dirents);
      if (req.kind == kKinds) KindsStep(sock, fds[0], step, out);
      if (req.kind == kWatch) WatchStep(sock, fds, step.use);
      if (req.kind == kLook || req.kind == kUnlink) NameStep(sock, fds[0], step);
      if (req.kind == kOpenFile) OpenFileStep(sock, fds[0], step);
      // Descriptors the step received are closed after it; answers carried duplicates of their
      // own.
      for (const int f : fds)
        if (f >= 0) ::close(f);
      continue;
    }
    // A new folder replaces the old one and its inotify instance. No answer is sent.
    if (req.kind == kFolder) {
      for (int* own : {&held.folder, &held.inotify})
        if (*own >= 0) ::close(*own);
      held.folder = fds[0];
      held.inotify = fds[1];
      held.mask = req.mask;
      continue;
    }
    for (const int f : fds)
      if (f >= 0) ::close(f);
    // A read needs at least one name byte and a window within kMaxWindow; anything else ends the
    // process.
    if (static_cast<std::size_t>(n) <= offsetof(Request, name) || req.size > kMaxWindow) ::_exit(0);
    // Forces a NUL even if the name came unterminated.
    req.name[kNameMax] = '\0';
    // Where the name still holds a regular file with the asked device and inode, kStands is
    // answered without reading. Otherwise the recheck becomes a full read.
    if (req.kind == kRecheck) {
      struct stat st {};
      if (::fstatat(held.folder, req.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          static_cast<std::uint64_t>(st.st_dev) == req.device &&
          static_cast<std::uint64_t>(st.st_ino) == req.inode) {
        Answer answer{};
        answer.kind = kResult;
        answer.outcome = kStands;
        if (!Send(sock, &answer, sizeof answer)) ::_exit(0);
        continue;
      }
    }
    ReadFile(sock, held, req, out, queue);
  }
}

[[noreturn]] VELMORIX_CHILD_CODE void BecomeReader(pid_t parent, int sock, unsigned char* buffer) {
  // Dies with its thread; a thread gone before this line leaves it to end.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent gone before the prctl already shows as a different getppid, and the process ends
  // itself.
  if (::getppid() != parent) ::_exit(0);
  // Not a monitor to whoever counts or signals monitors by name.
  ::prctl(PR_SET_NAME, "velmorix-reader");
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  // Handlers go back to their defaults (SIGKILL and SIGSTOP refuse, harmlessly), and nothing stays
  // blocked.
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &plain, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the monitor's is kept: its held files, its hold service's
  // connection and its display end with it, stuck reader or not.
  if (sock != 0) {
    // The socket becomes descriptor 0, so closing from 1 upward leaves only it.
    if (::dup2(sock, 0) != 0) ::_exit(0);
  }
  // Where close_range fails, descriptors below 65536 are closed one by one.
  if (::close_range(1, ~0U, 0) != 0)
    for (int fd = 1; fd < 65536; ++fd) ::close(fd);
  Serve(0, buffer);
}

}  // namespace

// One reader per thread: thread_local, so its destructor stops the process when the thread ends.
ReaderProcess& ReaderProcess::OfThisThread() {
  thread_local ReaderProcess own;
  return own;
}

ReaderProcess::~ReaderProcess() {
  Stop();
  // The buffer lives across restarts and is unmapped only here.
  if (buffer_ != nullptr) ::munmap(buffer_, kBuffer);
}

bool ReaderProcess::Start() {
  ReapEnded();
  // Mapped, not allocated: a fork of the process (a test's child) keeps it
  // without its thread, and nothing of the allocator is shared with the reader.
  if (buffer_ == nullptr) {
    // MAP_PRIVATE makes the fork a copy-on-write copy. Thread and process each write their own
    // page copies, and data passes only through the socket.
    void* m = ::mmap(nullptr, kBuffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    buffer_ = static_cast<unsigned char*>(m);
  }
  int pair[2];
  // SEQPACKET keeps message boundaries, which both sides' single receives depend on. CLOEXEC keeps
  // both ends from any program the monitor runs.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const pid_t parent = ::getpid();
  // _Fork skips the atfork handlers. The child never returns: BecomeReader ends in Serve's _exit.
  const pid_t pid = ::_Fork();
  if (pid == 0) BecomeReader(parent, pair[1], buffer_);
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    return false;
  }
  pid_ = pid;
  socket_ = pair[0];
  // Cleared so that the next Folder sends its folder to the new process.
  key_ = 0;
  alive.fetch_add(1);
  return true;
}

// Closing first gives a process blocked in recvmsg an end of stream; SIGKILL covers one that is
// busy.
void ReaderProcess::Stop() {
  if (pid_ < 0) return;
  // Never waited for: a process stuck in the kernel is reaped once it is let go.
  ::close(socket_);
  ::kill(pid_, SIGKILL);
  const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
  // One still running is left for ReapEnded; one reaped or failing is forgotten.
  if (r == 0) {
    const std::lock_guard lock(ReapMutex());
    Unreaped().push_back(pid_);
  }
  alive.fetch_sub(1);
  pid_ = -1;
  socket_ = -1;
}

// Starts the process when none runs. The same key means the process already holds this folder, so
// nothing is sent.
bool ReaderProcess::Folder(std::uint64_t key, int fd) {
  if (pid_ < 0 && !Start()) return false;
  if (key == key_) return true;
  // The folder once per listing, with the linked files' watch as it is now.
  Request& req = *reinterpret_cast<Request*>(buffer_);
  std::memset(&req, 0, offsetof(Request, name));
  req.kind = kFolder;
  std::uint64_t instance = 0;
  // Fills the mask for linked files and the instance number. instance_ keeps that number so
  // LinkedFileWatched is told which instance a later kLinked watch belongs to.
  const int inotify = LinkedFileInotify(req.mask, instance);
  int fds[2] = {fd, inotify};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  iovec iov{&req, offsetof(Request, name)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  // The inotify instance is passed only where there is one; Serve then holds -1 and skips
  // linked-file watches.
  const std::size_t count = inotify >= 0 ? 2 : 1;
  msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(count * sizeof(int));
  std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  ssize_t sent;
  do sent = ::sendmsg(socket_, &msg, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  // The process has its own duplicate once sent, so this one is closed whatever happened.
  if (inotify >= 0) ::close(inotify);
  if (sent < 0) {
    Stop();
    return false;
  }
  key_ = key;
  instance_ = instance;
  return true;
}

// Builds the request at the buffer's start and sends the header, the name and its NUL. A name or
// window too big fails without stopping the process; a failed send stops it.
bool ReaderProcess::Request_(std::uint32_t kind, const char* name, const FileIdentity& identity,
                             const WindowPlan& plan) {
  const std::size_t length = std::strlen(name);
  if (length > kNameMax || plan.size > kMaxWindow) return false;
  Request& req = *reinterpret_cast<Request*>(buffer_);
  req.kind = kind;
  // mask is read only for kFolder.
  req.mask = 0;
  req.size = plan.size;
  req.longFrom = plan.longFrom;
  req.shortA = plan.shortA;
  req.shortB = plan.shortB;
  req.longA = plan.longA;
  req.longB = plan.longB;
  req.device = identity.device;
  req.inode = identity.inode;
  std::memcpy(req.name, name, length + 1);
  if (Send(socket_, &req, offsetof(Request, name) + length + 1)) return true;
  Stop();
  return false;
}

bool ReaderProcess::Answer_(const FileIdentity& folder, const char* name, const WindowPlan& plan,
                            FileRead& out, bool& stands) {
  // Answers land after the Step region, where the outgoing request was built.
  unsigned char* in = buffer_ + sizeof(Step);
  for (;;) {
    ssize_t n;
    do n = ::recv(socket_, in, kAnswerMax, 0);
    while (n < 0 && errno == EINTR);
    Answer answer{};
    // End of stream, an error or a short reply stops the process.
    if (n < static_cast<ssize_t>(sizeof answer)) {
      Stop();
      return false;
    }
    std::memcpy(&answer, in, sizeof answer);
    // A linked file's watch arrives before its read's answer.
    if (answer.kind == kLinked) {
      // Taken before the process reads, so that no write after its read is lost.
      LinkedFileWatched(instance_, answer.wd, folder, name);
      // kGo carries only the header; the process consumes it in ReadFile.
      Request go{};
      go.kind = kGo;
      if (!Send(socket_, &go, offsetof(Request, name))) {
        Stop();
        return false;
      }
      continue;
    }
    stands = answer.outcome == kStands;
    if (stands) return true;
    // A read's answer must be exactly the header plus two windows of plan.size; any other length
    // means the two sides are out of step.
    if (static_cast<std::size_t>(n) != sizeof answer + 2 * plan.size) {
      Stop();
      return false;
    }
    out.Reset(plan);
    out.outcome = static_cast<FileRead::Outcome>(answer.outcome);
    out.error = answer.error;
    // Zero device and inode mean no regular file was opened, so the identity and length stay
    // unset.
    if (answer.device != 0 || answer.inode != 0) {
      out.identity = FileIdentity{answer.device, answer.inode, true};
      out.length = answer.length;
    }
    std::memcpy(out.a.data(), in + sizeof answer, plan.size);
    std::memcpy(out.b.data(), in + sizeof answer + plan.size, plan.size);
    return true;
  }
}

// Sends the folder if needed, then the read, then waits for its answer.
bool ReaderProcess::Read(std::uint64_t key, int fd, const FileIdentity& folder, const char* name,
                         const WindowPlan& plan, FileRead& out) {
  bool stands = false;
  return Folder(key, fd) && Request_(kRead, name, FileIdentity{}, plan) &&
         Answer_(folder, name, plan, out, stands);
}

// Same as Read, but the process may answer stands without reading.
bool ReaderProcess::Recheck(std::uint64_t key, int fd, const FileIdentity& folder, const char* name,
                            const FileIdentity& identity, const WindowPlan& plan, FileRead& out,
                            bool& stands) {
  return Folder(key, fd) && Request_(kRecheck, name, identity, plan) &&
         Answer_(folder, name, plan, out, stands);
}

// Returns how many names were dealt with; stopped says the batch ended early.
std::size_t ReaderProcess::ReadEach(std::uint64_t key, int fd, const FileIdentity& folder,
                                    const char* const* names, std::size_t n, const WindowPlan& plan,
                                    FileRead& out, FileReader::Batch& batch, bool& stopped) {
  stopped = false;
  if (!Folder(key, fd)) return 0;
  // Asked at once, so that the process reads the batch without waiting on
  // its thread between files.
  std::size_t asked = 0;
  while (asked < n && asked < kQueued && Request_(kRead, names[asked], FileIdentity{}, plan)) ++asked;
  // A failed send stopped the process, so there is nothing to collect.
  if (pid_ < 0) return 0;
  for (std::size_t i = 0; i < asked; ++i) {
    bool stands = false;
    // When Begin refuses, or Took refuses an answer, the rest are dropped. For example, with 3
    // asked and Took refusing name 0, the process is stopped and 1 is returned. A failed Answer_
    // instead falls to the check below.
    if (!batch.Begin(i) || (Answer_(folder, names[i], plan, out, stands) && !batch.Took(i, out))) {
      // The rest is not wanted: its answers would be taken for later files.
      if (i + 1 < asked) Stop();
      stopped = true;
      return i + 1;
    }
    // Answer_ stopped the process, so name i is not counted.
    if (pid_ < 0) return i;
  }
  return asked;
}

// The caller has filled the Step; the descriptors, at most two, go with it.
bool ReaderProcess::SendStep(std::uint32_t kind, std::size_t textLength, const int* fds, std::size_t count) {
  if (pid_ < 0 && !Start()) return false;
  Step& step = *reinterpret_cast<Step*>(buffer_);
  step.kind = kind;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  iovec iov{&step, offsetof(Step, text) + textLength};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (count > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  }
  ssize_t sent;
  do sent = ::sendmsg(socket_, &msg, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent >= 0) return true;
  Stop();
  return false;
}

// One reply into the answer area. A passed descriptor goes to fd, or is closed where the caller
// wants none.
ssize_t ReaderProcess::ReceiveStep(UniqueFd* fd) {
  unsigned char* in = buffer_ + sizeof(Step);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  ssize_t n;
  msghdr msg{};
  iovec iov{in, kAnswerMax};
  do {
    // Rebuilt for each retry, since recvmsg rewrites its lengths.
    msg = msghdr{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    n = ::recvmsg(socket_, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n > 0)
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int got = -1;
        std::memcpy(&got, CMSG_DATA(c), sizeof got);
        // Only an open's answer carries one.
        if (fd != nullptr)
          fd->reset(got);
        else
          ::close(got);
      }
  // A reply shorter than an Answer, including end of stream, stops the process and returns -1.
  if (n < static_cast<ssize_t>(sizeof(Answer))) {
    Stop();
    return -1;
  }
  return n;
}

// true means the process answered, with out.error telling any failure; false means the process
// failed and was stopped or could not start.
bool ReaderProcess::Open(StepOpen how, int dir, std::string_view top, std::string_view path, FolderUse use,
                         const FileIdentity* identity, OpenedFolder& out) {
  out = OpenedFolder{};
  // Too long for a step: the error is returned without a message.
  if (top.size() + path.size() > kStepText) {
    out.error = ENAMETOOLONG;
    return true;
  }
  if (pid_ < 0 && !Start()) return false;
  Step& step = *reinterpret_cast<Step*>(buffer_);
  std::memset(&step, 0, offsetof(Step, text));
  step.use = static_cast<std::uint32_t>(use);
  step.how = static_cast<std::uint32_t>(how);
  step.topLength = static_cast<std::uint32_t>(top.size());
  step.pathLength = static_cast<std::uint32_t>(path.size());
  if (identity != nullptr && identity->known) {
    step.checked = 1;
    step.device = identity->device;
    step.inode = identity->inode;
  }
  std::memcpy(step.text, top.data(), top.size());
  std::memcpy(step.text + top.size(), path.data(), path.size());
  // dir goes only where there is one; OpenStep then sees -1.
  if (!SendStep(kOpen, top.size() + path.size(), &dir, dir >= 0 ? 1 : 0)) return false;
  UniqueFd fd;
  if (ReceiveStep(&fd) < 0) return false;
  Answer answer{};
  std::memcpy(&answer, buffer_ + sizeof(Step), sizeof answer);
  out.error = answer.error;
  if (answer.outcome != static_cast<std::int32_t>(FileRead::Outcome::kRead)) return true;
  // A success with no descriptor reports EBADF.
  if (!fd) {
    out.error = EBADF;
    return true;
  }
  out.fd = std::move(fd);
  out.identity = FileIdentity{answer.device, answer.inode, true};
  out.mode = static_cast<std::uint32_t>(answer.wd);
  out.fsKnown = answer.length >= 0;
  out.fsType = out.fsKnown ? static_cast<unsigned long>(answer.length) : 0;
  return true;
}

// Appends each chunk's entries (a type byte, the name and a NUL) until the chunk with outcome 0.
// error and atAnEntry come from that last chunk.
bool ReaderProcess::List(int fd, std::string& entries, int& error, bool& atAnEntry) {
  entries.clear();
  error = 0;
  atAnEntry = false;
  if (!SendStep(kList, 0, &fd, 1)) return false;
  for (;;) {
    const ssize_t n = ReceiveStep(nullptr);
    if (n < 0) return false;
    Answer answer{};
    const unsigned char* in = buffer_ + sizeof(Step);
    std::memcpy(&answer, in, sizeof answer);
    // Any other kind means the replies are out of step, and the process is stopped.
    if (answer.kind != kEntries) {
      Stop();
      return false;
    }
    entries.append(reinterpret_cast<const char*>(in) + sizeof answer,
                   static_cast<std::size_t>(n) - sizeof answer);
    if (answer.outcome == 0) {
      error = answer.error;
      atAnEntry = answer.wd == 1;
      return true;
    }
  }
}

// One byte per name, 1 for a regular file, appended across as many steps as needed.
bool ReaderProcess::Kinds(int fd, std::string_view names, std::string& regular) {
  regular.clear();
  // In parts that each fit a step, cut where a name ends.
  for (std::size_t at = 0; at < names.size();) {
    // Each part ends just after a NUL within kStepText bytes. A name longer than a whole step (no
    // NUL in the part) returns false.
    std::size_t end = std::min(names.size(), at + kStepText);
    if (end < names.size()) {
      const std::size_t cut = names.rfind('\0', end - 1);
      if (cut == std::string_view::npos || cut < at) return false;
      end = cut + 1;
    }
    if (pid_ < 0 && !Start()) return false;
    Step& step = *reinterpret_cast<Step*>(buffer_);
    std::memset(&step, 0, offsetof(Step, text));
    step.pathLength = static_cast<std::uint32_t>(end - at);
    std::memcpy(step.text, names.data() + at, end - at);
    if (!SendStep(kKinds, end - at, &fd, 1)) return false;
    const ssize_t n = ReceiveStep(nullptr);
    if (n < 0) return false;
    regular.append(reinterpret_cast<const char*>(buffer_ + sizeof(Step)) + sizeof(Answer),
                   static_cast<std::size_t>(n) - sizeof(Answer));
    at = end;
  }
  return true;
}

// Passes the folder and the inotify instance, with the mask in use; wd gets the watch, or -errno.
bool ReaderProcess::Watch(int inotify, int fd, std::uint32_t mask, int& wd) {
  if (pid_ < 0 && !Start()) return false;
  Step& step = *reinterpret_cast<Step*>(buffer_);
  std::memset(&step, 0, offsetof(Step, text));
  step.use = mask;
  const int fds[2] = {fd, inotify};
  if (!SendStep(kWatch, 0, fds, 2)) return false;
  if (ReceiveStep(nullptr) < 0) return false;
  Answer answer{};
  std::memcpy(&answer, buffer_ + sizeof(Step), sizeof answer);
  wd = answer.wd;
  return true;
}

// Looks a name up, or unlinks it. An error over the socket returns false; a failure of the name
// itself comes back in error with true.
bool ReaderProcess::Name(bool unlink, int dir, std::string_view name, FileIdentity& identity,
                         std::uint32_t& mode, int& error) {
  identity = {};
  mode = 0;
  error = 0;
  if (name.size() > kNameMax) {
    error = ENAMETOOLONG;
    return true;
  }
  if (pid_ < 0 && !Start()) return false;
  Step& step = *reinterpret_cast<Step*>(buffer_);
  std::memset(&step, 0, offsetof(Step, text));
  step.pathLength = static_cast<std::uint32_t>(name.size());
  std::memcpy(step.text, name.data(), name.size());
  // The NUL is sent too, and NameStep terminates at pathLength anyway.
  step.text[name.size()] = '\0';
  if (!SendStep(unlink ? kUnlink : kLook, name.size() + 1, &dir, 1)) return false;
  if (ReceiveStep(nullptr) < 0) return false;
  Answer answer{};
  std::memcpy(&answer, buffer_ + sizeof(Step), sizeof answer);
  error = answer.error;
  if (error == 0 && !unlink) {
    identity = FileIdentity{answer.device, answer.inode, true};
    mode = static_cast<std::uint32_t>(answer.wd);
  }
  return true;
}

// Opens leaf in dir with flags inside the process and takes the descriptor back with its identity,
// mode and size.
bool ReaderProcess::OpenFile(int dir, std::string_view leaf, int flags, OpenedFile& out) {
  out = OpenedFile{};
  if (leaf.size() > kNameMax) {
    out.error = ENAMETOOLONG;
    return true;
  }
  if (pid_ < 0 && !Start()) return false;
  Step& step = *reinterpret_cast<Step*>(buffer_);
  std::memset(&step, 0, offsetof(Step, text));
  step.use = static_cast<std::uint32_t>(flags);
  step.pathLength = static_cast<std::uint32_t>(leaf.size());
  std::memcpy(step.text, leaf.data(), leaf.size());
  step.text[leaf.size()] = '\0';
  if (!SendStep(kOpenFile, leaf.size() + 1, &dir, 1)) return false;
  UniqueFd fd;
  if (ReceiveStep(&fd) < 0) return false;
  Answer answer{};
  std::memcpy(&answer, buffer_ + sizeof(Step), sizeof answer);
  out.error = answer.error;
  if (answer.outcome != static_cast<std::int32_t>(FileRead::Outcome::kRead)) return true;
  if (!fd) {
    out.error = EBADF;
    return true;
  }
  out.fd = std::move(fd);
  out.identity = FileIdentity{answer.device, answer.inode, true};
  out.mode = static_cast<std::uint32_t>(answer.wd);
  out.size = answer.length;
  return true;
}

// Counts running readers and killed ones not yet reaped, after reaping those already ended.
std::size_t ReaderProcessesNotReaped() {
  ReapEnded();
  const std::lock_guard lock(ReapMutex());
  return alive.load() + Unreaped().size();
}

}  // namespace platform::posix
