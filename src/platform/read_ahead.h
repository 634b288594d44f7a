#pragma once

// The scan's files read ahead of their turn by readers of the platform, so
// that the window's thread never waits on a file system: while the core
// checks one file, the next ones are opened, measured, read and closed, and
// at a file's turn its name is checked without a file system request, or
// by a reader. Each file still costs one open, one look at its length, two
// reads and one close.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "platform/window.h"

namespace platform {

// Which bytes of a file its fingerprint takes: two windows of `size` bytes,
// at shortA and shortB for a file shorter than longFrom, else at longA and
// longB. The fingerprint's own module gives it.
struct WindowPlan {
  std::size_t size = 0;
  std::int64_t longFrom = 0;
  std::int64_t shortA = 0;
  std::int64_t shortB = 0;
  std::int64_t longA = 0;
  std::int64_t longB = 0;
};

// What the readers found of one file, as its one open saw it.
struct FileRead {
  enum class Outcome {
    kRead,        // identity, length and both windows are the open's
    kFailed,      // it could not be opened or read (error says why)
    kNotRegular,  // not a regular file: closed unread
    kTimedOut,    // the read did not finish in time; its reader was left behind
    kSkipped,     // its file system does not answer: not tried
  };
  Outcome outcome = Outcome::kFailed;
  int error = 0;
  FileList::string_type name;  // in its folder
  FileIdentity identity;
  std::int64_t length = 0;
  // plan.size bytes each; bytes past the file's end are 0.
  std::vector<unsigned char> a;
  std::vector<unsigned char> b;

  // Before a reader's read: windows of 0s of the plan's size, nothing known.
  void Reset(const WindowPlan& plan) {
    a.assign(plan.size, 0);
    b.assign(plan.size, 0);
    identity = {};
    length = 0;
    error = 0;
  }
};

// A reader thread's hold on its own file system requests, by which a request
// given up is cancelled where the system can (CancelSynchronousIo); a
// request it does not reach leaves its reader behind as before.
class ReaderCancel {
 public:
  virtual ~ReaderCancel() = default;
  // From another thread: ends the request the reader is in, and refuses the
  // ones after it until Rearm.
  virtual void Cancel() = 0;
  // Before the reader's next batch: requests are made again.
  virtual void Rearm() = 0;
};

// A backend's reading of one file of a folder, through its own copy of the
// folder's handle. Read and Recheck are called on reader threads and may
// wait as long as the file system makes them; Names on the window's thread.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // `name` lies directly in the folder and ends in a NUL.
  virtual void Read(const FileList::value_type* name, const WindowPlan& plan, FileRead& out) const = 0;
  // Whether the name leads to the regular file of that identity now, as far
  // as can be told without opening anything, following a link or waiting on
  // a file system; false where that cannot be told, and a reader looks.
  virtual bool Names(const FileList::value_type* name, const FileIdentity& identity) const = 0;
  // On a reader, at the file's turn: true where the name leads to the
  // regular file of that identity, else `out` is the file as the name gives
  // it now.
  virtual bool Recheck(const FileList::value_type* name, const FileIdentity& identity, const WindowPlan& plan,
                       FileRead& out) const {
    static_cast<void>(identity);
    Read(name, plan, out);
    return false;
  }
  // A reader's batch of files, told of each as ReadEach goes.
  class Batch {
   public:
    virtual ~Batch() = default;
    // Before the i-th file's read; false: neither it nor the rest is wanted.
    virtual bool Begin(std::size_t i) = 0;
    // The i-th file as read, in `out`; false: the rest is not wanted.
    virtual bool Took(std::size_t i, FileRead& out) = 0;
  };
  // On a reader thread: that thread's cancel, or nullptr where requests
  // cannot be cancelled. A cancelled Read or Recheck gives kTimedOut: the
  // file system did not answer.
  virtual std::shared_ptr<ReaderCancel> Canceller() const { return nullptr; }
  // Files a reader takes at once; a backend whose requests cost a round
  // trip takes more.
  virtual std::size_t BatchSize() const { return 4; }
  // Reads names[0..n) in order, each as Read does; a backend may ask for
  // them at once.
  virtual void ReadEach(const FileList::value_type* const* names, std::size_t n, const WindowPlan& plan,
                        FileRead& out, Batch& batch) const {
    for (std::size_t i = 0; i < n && batch.Begin(i); ++i) {
      Read(names[i], plan, out);
      if (!batch.Took(i, out)) return;
    }
  }
};

// A reader over a copy of the folder's handle, so that a reader left behind
// never reads through a handle the process has reused since; nullptr where
// the folder has no handle (a listing of paths).
std::shared_ptr<const FileReader> OpenFileReader(const Folder& folder);

// The folder a file read through `folder` lies in, as a detection row keeps
// it: the folder's identity and the walk's top folder into `out` (the top
// written only where it differs, the path left as it is).
void DescribeFolder(const Folder& folder, DetectedFile& out);

// How far ahead the readers go and how long a read may take. Between
// `readers` and `mostReaders` the pool sizes itself by how the device
// answers: while many reads wait for it (a cold disk, a network share), more
// readers; while they hardly wait, `readers`. Where the system does not
// count a thread's waits, a read that takes `slowRead` counts as one.
struct ReadAheadLimits {
  std::size_t ahead = 64;       // files read ahead of the turn: results and open files at most
  std::size_t readers = 2;      // reader threads reading at once while reads are quick
  std::size_t mostReaders = 0;  // at most, while reads are slow; below `readers`: as many
  std::size_t leftBehind = 4;   // readers stuck in the kernel that are replaced
  std::chrono::milliseconds patience{2000};
  std::chrono::microseconds slowRead{200};
};
// Sized to the cores this process may run on.
ReadAheadLimits MachineReadAheadLimits();
void SetReadAheadLimits(const ReadAheadLimits& limits);  // for tests and benchmarks
ReadAheadLimits CurrentReadAheadLimits();

// The files of one listing, read in its order.
class ReadAhead {
 public:
  // Starts reading the listing's files; nullptr where the folder has no
  // handle of its own, and the caller reads each file at its turn. `files`
  // must outlive the ReadAhead; `folder` need not.
  static std::unique_ptr<ReadAhead> Start(const Folder& folder, const FileList& files,
                                          const WindowPlan& plan);
  // The same over a given reader; `device` is the file system the folder is
  // on, `where` the folder's display text for the line on standard error.
  static std::unique_ptr<ReadAhead> Start(std::shared_ptr<const FileReader> reader, const FileList& files,
                                          const WindowPlan& plan, std::uint64_t device, std::string where);

  // Never waits: a reader still in the kernel is left behind.
  virtual ~ReadAhead() = default;
  // The next file's result, in the listing's order; false after the last.
  // Waits for it by serving the message loop, at most the patience after
  // its read began.
  virtual bool Next(FileRead& out) = 0;
  // Whether what Next gave still stands at the file's turn. Where its name
  // leads to another file by now (a link or another file put in its place
  // since), false, and `read` is then that file as a reader read it now; a
  // name that does not answer within the patience fails by itself (kTimedOut,
  // or kSkipped while its file system does not answer). A failure stands.
  // Waits, serving the message loop, only where the name must be looked up.
  virtual bool Current(FileRead& read) const = 0;
};

// The cores this process may run on (its affinity, so a container's share
// is honoured); at least 1. The backend gives it.
std::size_t UsableCpus();

// How many times this thread has waited so far (for a device, a lock, a
// sleep; not for a core of a busy machine); -1 where the system does not
// count them. The backend gives it.
std::int64_t ThreadWaits();

// For tests and benchmarks: the readers make the plain calls even where the
// backend has faster ones (an io_uring ring).
void ForcePlainReads(bool on);

// Readers reading now, between the limits' `readers` and `mostReaders` (for
// tests).
std::size_t ReadersWanted();

// The process's readers, made by the composition and kept while its
// runtime runs: from its making until its end every listing is read by
// its threads. Without one (a test, a benchmark) a pool of the process's
// own is made on first use and ended with the process. Its end never waits: readers end as they come
// to wait, and one left behind in the kernel keeps what it still needs.
struct ReaderPoolState;
class ReaderPool {
 public:
  ReaderPool();
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;
  const std::shared_ptr<ReaderPoolState>& state() const { return state_; }

 private:
  struct Own {};
  explicit ReaderPool(Own);
  friend ReaderPool& CurrentReaderPool();
  friend void ReadersGone();
  std::shared_ptr<ReaderPoolState> state_;
  ReaderPool* before_ = nullptr;
  bool installed_ = false;
};
// The pool made by the composition, else the process's own.
ReaderPool& CurrentReaderPool();

// Called by each reader thread as it starts: the backend lets the window's
// thread go first, so that reading ahead never delays a click.
void YieldToTheWindow();

// In the child of a fork, which has none of the readers' threads: the next
// listing starts readers of its own. The backend calls it.
void ReadersGone();

// Has ReadersGone called in the child of every fork from now on; false
// where the system cannot, and then no listing is read ahead. The backend
// gives it; a pool calls it as it is made.
bool WatchForks();

// Readers now stuck on a file system, left behind (for tests).
std::size_t ReadersLeftBehind();

}  // namespace platform
