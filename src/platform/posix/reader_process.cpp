// The reader process: forked by its reader thread without the fork's
// handlers (the other threads' locks may be held, and are never touched),
// it keeps only its socket, and serves one request at a time with plain
// system calls on memory its thread gave it before the fork.
#include "platform/posix/reader_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/posix/content_watch.h"

namespace platform::posix {

namespace {

enum Kind : std::uint32_t { kFolder = 1, kRead, kRecheck, kGo, kResult, kLinked };
constexpr std::int32_t kStands = -1;
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kMaxWindow = 32768;

struct Request {
  std::uint32_t kind;
  std::uint32_t mask;  // kFolder: what a linked file's watch takes
  std::uint64_t size;
  std::int64_t longFrom, shortA, shortB, longA, longB;
  std::uint64_t device, inode;  // kRecheck: the file read
  char name[kNameMax + 1];
};

struct Answer {
  std::uint32_t kind;
  std::int32_t outcome;  // a FileRead::Outcome, or kStands
  std::int32_t error;
  std::int32_t wd;  // kLinked: the watch, or -errno
  std::uint64_t device, inode;
  std::int64_t length;
  // then the two windows
};

constexpr std::size_t kAnswerMax = sizeof(Answer) + 2 * kMaxWindow;
// Requests of a batch that came while the process waited for a go.
constexpr std::size_t kQueued = ReaderProcess::kBatch;
struct Queue {
  std::size_t head = 0, count = 0;
  Request requests[kQueued];
  ssize_t sizes[kQueued];
};
constexpr std::size_t kBuffer = sizeof(Request) + kAnswerMax + sizeof(Queue);

// Never destroyed: reader threads may still start and end while the
// process exits.
std::mutex& ReapMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<pid_t>& Unreaped() {
  static auto* v = new std::vector<pid_t>;
  return *v;
}
std::atomic<std::size_t> alive{0};

// Reaps the processes ended earlier that the kernel has let go of by now;
// never waits.
void ReapEnded() {
  const std::lock_guard lock(ReapMutex());
  std::erase_if(Unreaped(), [](pid_t pid) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

// --- The process's side: async-signal-safe calls only. ---

#define VELMORIX_CHILD_CODE __attribute__((no_sanitize("address", "undefined", "thread")))

VELMORIX_CHILD_CODE bool Send(int sock, const void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(sock, data, size, MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// The next request, with the descriptors it carries into fds (-1 where none).
VELMORIX_CHILD_CODE ssize_t Receive(int sock, Request& req, int fds[2]) {
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  for (;;) {
    iovec iov{&req, sizeof req};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    fds[0] = fds[1] = -1;
    if (n > 0)
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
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
    return n;
  }
}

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
  Answer answer{};
  answer.kind = kResult;
  unsigned char* a = out + sizeof(Answer);
  unsigned char* b = a + req.size;
  std::memset(a, 0, 2 * req.size);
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
    if (st.st_nlink > 1 && held.inotify >= 0) {
      char self[40];
      SelfFd(fd, self);
      Answer linked{};
      linked.kind = kLinked;
      const int wd = ::inotify_add_watch(held.inotify, self, held.mask);
      linked.wd = wd >= 0 ? wd : -errno;
      if (!Send(sock, &linked, sizeof linked)) ::_exit(0);
      for (;;) {
        Request& next = queue.requests[(queue.head + queue.count) % kQueued];
        int fds[2];
        const ssize_t got = Receive(sock, next, fds);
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
    const bool shortFile = answer.length < req.longFrom;
    const bool read = WindowAt(fd, shortFile ? req.shortA : req.longA, a, req.size) &&
                      WindowAt(fd, shortFile ? req.shortB : req.longB, b, req.size);
    if (!read) answer.error = errno;
    answer.outcome = static_cast<std::int32_t>(read ? FileRead::Outcome::kRead : FileRead::Outcome::kFailed);
  }
  if (fd >= 0) ::close(fd);
  std::memcpy(out, &answer, sizeof answer);
  if (!Send(sock, out, sizeof(Answer) + 2 * req.size)) ::_exit(0);
}

[[noreturn]] VELMORIX_CHILD_CODE void Serve(int sock, unsigned char* buffer) {
  Held held;
  Request& req = *reinterpret_cast<Request*>(buffer);
  unsigned char* out = buffer + sizeof(Request);
  Queue& queue = *new (buffer + sizeof(Request) + kAnswerMax) Queue;
  for (;;) {
    int fds[2] = {-1, -1};
    ssize_t n;
    if (queue.count > 0) {
      std::memcpy(&req, &queue.requests[queue.head], sizeof req);
      n = queue.sizes[queue.head];
      queue.head = (queue.head + 1) % kQueued;
      --queue.count;
    } else {
      n = Receive(sock, req, fds);
    }
    if (n <= 0) ::_exit(0);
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
    if (static_cast<std::size_t>(n) <= offsetof(Request, name) || req.size > kMaxWindow) ::_exit(0);
    req.name[kNameMax] = '\0';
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
  if (::getppid() != parent) ::_exit(0);
  // Not a monitor to whoever counts or signals monitors by name.
  ::prctl(PR_SET_NAME, "velmorix-reader");
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &plain, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the monitor's is kept: its held files, its hold service's
  // connection and its display end with it, stuck reader or not.
  if (sock != 0) {
    if (::dup2(sock, 0) != 0) ::_exit(0);
  }
  if (::close_range(1, ~0U, 0) != 0)
    for (int fd = 1; fd < 65536; ++fd) ::close(fd);
  Serve(0, buffer);
}

}  // namespace

ReaderProcess& ReaderProcess::OfThisThread() {
  thread_local ReaderProcess own;
  return own;
}

ReaderProcess::~ReaderProcess() {
  Stop();
  if (buffer_ != nullptr) ::munmap(buffer_, kBuffer);
}

bool ReaderProcess::Start() {
  ReapEnded();
  // Mapped, not allocated: a fork of the process (a test's child) keeps it
  // without its thread, and nothing of the allocator is shared with the reader.
  if (buffer_ == nullptr) {
    void* m = ::mmap(nullptr, kBuffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    buffer_ = static_cast<unsigned char*>(m);
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const pid_t parent = ::getpid();
  const pid_t pid = ::_Fork();
  if (pid == 0) BecomeReader(parent, pair[1], buffer_);
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    return false;
  }
  pid_ = pid;
  socket_ = pair[0];
  key_ = 0;
  alive.fetch_add(1);
  return true;
}

void ReaderProcess::Stop() {
  if (pid_ < 0) return;
  // Never waited for: a process stuck in the kernel is reaped once it is let go.
  ::close(socket_);
  ::kill(pid_, SIGKILL);
  const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
  if (r == 0) {
    const std::lock_guard lock(ReapMutex());
    Unreaped().push_back(pid_);
  }
  alive.fetch_sub(1);
  pid_ = -1;
  socket_ = -1;
}

bool ReaderProcess::Folder(std::uint64_t key, int fd) {
  if (pid_ < 0 && !Start()) return false;
  if (key == key_) return true;
  // The folder once per listing, with the linked files' watch as it is now.
  Request& req = *reinterpret_cast<Request*>(buffer_);
  std::memset(&req, 0, offsetof(Request, name));
  req.kind = kFolder;
  std::uint64_t instance = 0;
  const int inotify = LinkedFileInotify(req.mask, instance);
  int fds[2] = {fd, inotify};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  iovec iov{&req, offsetof(Request, name)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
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
  if (inotify >= 0) ::close(inotify);
  if (sent < 0) {
    Stop();
    return false;
  }
  key_ = key;
  instance_ = instance;
  return true;
}

bool ReaderProcess::Request_(std::uint32_t kind, const char* name, const FileIdentity& identity,
                             const WindowPlan& plan) {
  const std::size_t length = std::strlen(name);
  if (length > kNameMax || plan.size > kMaxWindow) return false;
  Request& req = *reinterpret_cast<Request*>(buffer_);
  req.kind = kind;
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
  unsigned char* in = buffer_ + sizeof(Request);
  for (;;) {
    ssize_t n;
    do n = ::recv(socket_, in, kAnswerMax, 0);
    while (n < 0 && errno == EINTR);
    Answer answer{};
    if (n < static_cast<ssize_t>(sizeof answer)) {
      Stop();
      return false;
    }
    std::memcpy(&answer, in, sizeof answer);
    if (answer.kind == kLinked) {
      // Taken before the process reads, so that no write after its read is lost.
      LinkedFileWatched(instance_, answer.wd, folder, name);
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
    if (static_cast<std::size_t>(n) != sizeof answer + 2 * plan.size) {
      Stop();
      return false;
    }
    out.Reset(plan);
    out.outcome = static_cast<FileRead::Outcome>(answer.outcome);
    out.error = answer.error;
    if (answer.device != 0 || answer.inode != 0) {
      out.identity = FileIdentity{answer.device, answer.inode, true};
      out.length = answer.length;
    }
    std::memcpy(out.a.data(), in + sizeof answer, plan.size);
    std::memcpy(out.b.data(), in + sizeof answer + plan.size, plan.size);
    return true;
  }
}

bool ReaderProcess::Read(std::uint64_t key, int fd, const FileIdentity& folder, const char* name,
                         const WindowPlan& plan, FileRead& out) {
  bool stands = false;
  return Folder(key, fd) && Request_(kRead, name, FileIdentity{}, plan) &&
         Answer_(folder, name, plan, out, stands);
}

bool ReaderProcess::Recheck(std::uint64_t key, int fd, const FileIdentity& folder, const char* name,
                            const FileIdentity& identity, const WindowPlan& plan, FileRead& out,
                            bool& stands) {
  return Folder(key, fd) && Request_(kRecheck, name, identity, plan) &&
         Answer_(folder, name, plan, out, stands);
}

std::size_t ReaderProcess::ReadEach(std::uint64_t key, int fd, const FileIdentity& folder,
                                    const char* const* names, std::size_t n, const WindowPlan& plan,
                                    FileRead& out, FileReader::Batch& batch, bool& stopped) {
  stopped = false;
  if (!Folder(key, fd)) return 0;
  // Asked at once, so that the process reads the batch without waiting on
  // its thread between files.
  std::size_t asked = 0;
  while (asked < n && asked < kQueued && Request_(kRead, names[asked], FileIdentity{}, plan)) ++asked;
  if (pid_ < 0) return 0;
  for (std::size_t i = 0; i < asked; ++i) {
    bool stands = false;
    if (!batch.Begin(i) || (Answer_(folder, names[i], plan, out, stands) && !batch.Took(i, out))) {
      // The rest is not wanted: its answers would be taken for later files.
      if (i + 1 < asked) Stop();
      stopped = true;
      return i + 1;
    }
    if (pid_ < 0) return i;
  }
  return asked;
}

std::size_t ReaderProcessesNotReaped() {
  ReapEnded();
  const std::lock_guard lock(ReapMutex());
  return alive.load() + Unreaped().size();
}

}  // namespace platform::posix
