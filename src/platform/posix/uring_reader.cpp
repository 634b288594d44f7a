#include "platform/posix/uring_reader.h"

// Built without liburing: the plain calls alone.
#ifndef VELMORIX_URING
namespace platform::posix {
bool UringReady() { return false; }
bool UringReadEach(int, const FileIdentity&, const char* const*, std::size_t, const WindowPlan&, FileRead&,
                   FileReader::Batch&) {
  return false;
}
std::size_t UringFilesRead() { return 0; }
}  // namespace platform::posix
void platform::ForcePlainReads(bool) {}
#else

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>

#include "platform/posix/content_watch.h"

namespace platform::posix {

namespace {

std::atomic<bool> refused{false};
std::atomic<bool> plain{false};
std::atomic<std::size_t> filesRead{0};

// Files of one batch at most: the pool takes no more at once.
constexpr std::size_t kFiles = 8;

class Ring {
 public:
  Ring() {
    io_uring_params params{};
    // One thread submits and reaps: the kernel need not guard for others.
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN;
    ok_ = ::io_uring_queue_init_params(kEntries, &ring_, &params) == 0;
    if (!ok_) {
      params = {};
      ok_ = ::io_uring_queue_init_params(kEntries, &ring_, &params) == 0;
    }
  }
  ~Ring() {
    if (ok_) ::io_uring_queue_exit(&ring_);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  bool ok() const { return ok_; }
  io_uring* get() { return &ring_; }
  // Every request queued submitted and answered, each answer to `answer`;
  // false where the ring failed (the thread then reads with plain calls).
  template <typename Answer>
  bool Run(unsigned expected, Answer&& answer) {
    unsigned done = 0;
    while (done < expected) {
      const int submitted = ::io_uring_submit_and_wait(&ring_, 1);
      if (submitted < 0 && submitted != -EINTR) return false;
      io_uring_cqe* cqe = nullptr;
      unsigned head = 0, seen = 0;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        answer(cqe->user_data, cqe->res);
        ++seen;
      }
      ::io_uring_cq_advance(&ring_, seen);
      done += seen;
    }
    return true;
  }

  static constexpr unsigned kEntries = 4 * kFiles;

 private:
  io_uring ring_{};
  bool ok_ = false;
};

thread_local std::unique_ptr<Ring> threadsRing;

Ring* ThisThreadsRing() {
  if (refused.load()) return nullptr;
  thread_local bool tried = false;
  if (!tried) {
    tried = true;
    threadsRing = std::make_unique<Ring>();
    if (!threadsRing->ok()) {
      refused.store(true);
      threadsRing.reset();
    }
  }
  return threadsRing.get();
}

// What one file of the batch came to so far.
struct File {
  int fd = -1;
  bool regular = false;
  FileRead read;
};

constexpr std::uint64_t Tag(std::size_t file, std::uint64_t what) { return file << 2 | what; }
enum : std::uint64_t { kOpen = 0, kReadA = 1, kReadB = 2, kClose = 3 };

// The ring failed with requests in it, which may still write to their
// windows and close their files: the ring and the windows are never freed,
// and no thread uses a ring again.
void Abandon(std::array<File, kFiles>& files, std::size_t n) {
  refused.store(true);
  static_cast<void>(threadsRing.release());
  for (std::size_t i = 0; i < n; ++i) {
    static_cast<void>(new FileRead(std::move(files[i].read)));
    files[i].read = FileRead{};
  }
}

}  // namespace

std::size_t UringFilesRead() { return filesRead.load(); }

bool UringReady() { return !plain.load() && ThisThreadsRing() != nullptr; }

bool UringReadEach(int dirfd, const FileIdentity& folder, const char* const* names, std::size_t n,
                   const WindowPlan& plan, FileRead& out, FileReader::Batch& batch) {
  if (plain.load()) return false;
  Ring* const ring = ThisThreadsRing();
  if (ring == nullptr) return false;
  thread_local std::array<File, kFiles> files;
  n = std::min(n, kFiles);
  // Told before any is opened: a batch no longer wanted is never begun.
  std::size_t begun = 0;
  while (begun < n && batch.Begin(begun)) ++begun;
  if (begun == 0) return true;
  for (std::size_t i = 0; i < begun; ++i) {
    files[i].read.Reset(plan);
    files[i].fd = -1;
    files[i].regular = false;
    // Non-blocking, so that a FIFO put in the file's place cannot stall
    // the reader; never through a link.
    io_uring_sqe* sqe = ::io_uring_get_sqe(ring->get());
    ::io_uring_prep_openat(sqe, dirfd, names[i], O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                           0);
    ::io_uring_sqe_set_data64(sqe, Tag(i, kOpen));
  }
  const bool opened = ring->Run(static_cast<unsigned>(begun), [&](std::uint64_t tag, int res) {
    File& f = files[tag >> 2];
    if (res >= 0) {
      f.fd = res;
    } else {
      f.read.error = -res;
      f.read.outcome = FileRead::Outcome::kFailed;
    }
  });
  if (!opened) {
    // The files it said it opened are closed; the batch is read with plain
    // calls.
    for (std::size_t i = 0; i < begun; ++i)
      if (files[i].fd >= 0) ::close(files[i].fd);
    Abandon(files, begun);
    return false;
  }
  unsigned expected = 0;
  for (std::size_t i = 0; i < begun; ++i) {
    File& f = files[i];
    if (f.fd < 0) continue;
    FileRead& r = f.read;
    // Measured through its own open: the length places the windows.
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
      r.error = errno;
      r.outcome = FileRead::Outcome::kFailed;
    } else if (!S_ISREG(st.st_mode)) {
      r.outcome = FileRead::Outcome::kNotRegular;
    } else {
      f.regular = true;
      r.identity =
          FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
      r.length = static_cast<std::int64_t>(st.st_size);
      // Its other names may lie outside the watched folders: watched on
      // the file itself, before its read.
      if (st.st_nlink > 1) LinkedFileRead(f.fd, folder, names[i]);
      const bool shortFile = r.length < plan.longFrom;
      // Hard links: the close follows both reads whatever they gave.
      io_uring_sqe* sqe = ::io_uring_get_sqe(ring->get());
      ::io_uring_prep_read(sqe, f.fd, r.a.data(), static_cast<unsigned>(r.a.size()),
                           static_cast<std::uint64_t>(shortFile ? plan.shortA : plan.longA));
      ::io_uring_sqe_set_data64(sqe, Tag(i, kReadA));
      sqe->flags |= IOSQE_IO_HARDLINK;
      sqe = ::io_uring_get_sqe(ring->get());
      ::io_uring_prep_read(sqe, f.fd, r.b.data(), static_cast<unsigned>(r.b.size()),
                           static_cast<std::uint64_t>(shortFile ? plan.shortB : plan.longB));
      ::io_uring_sqe_set_data64(sqe, Tag(i, kReadB));
      sqe->flags |= IOSQE_IO_HARDLINK;
      expected += 2;
      r.outcome = FileRead::Outcome::kRead;
    }
    io_uring_sqe* sqe = ::io_uring_get_sqe(ring->get());
    ::io_uring_prep_close(sqe, f.fd);
    ::io_uring_sqe_set_data64(sqe, Tag(i, kClose));
    ++expected;
  }
  const bool read = ring->Run(expected, [&](std::uint64_t tag, int res) {
    File& f = files[tag >> 2];
    const std::uint64_t what = tag & 3;
    if (what == kClose) {
      f.fd = -1;
      return;
    }
    // A short read is the file's end: the rest of the window stays 0.
    if (res < 0 && f.read.outcome == FileRead::Outcome::kRead) {
      f.read.error = -res;
      f.read.outcome = FileRead::Outcome::kFailed;
    }
  });
  if (!read) {
    // Each file's close was asked of the ring: none is closed here, where
    // its number may be another file's by now. Each file fails by itself.
    Abandon(files, begun);
    for (std::size_t i = 0; i < begun; ++i) {
      files[i].read.Reset(plan);
      files[i].read.outcome = FileRead::Outcome::kFailed;
      files[i].read.error = EIO;
    }
  }
  filesRead.fetch_add(begun);
  for (std::size_t i = 0; i < begun; ++i) {
    std::swap(out, files[i].read);
    const bool more = batch.Took(i, out);
    std::swap(out, files[i].read);
    if (!more) return true;
  }
  return true;
}

}  // namespace platform::posix

void platform::ForcePlainReads(bool on) { posix::plain.store(on); }

#endif
