#pragma once

// A reader thread's own small process, which makes the thread's file system
// requests for it. A request a file system never answers may leave a thread
// waiting in the kernel where no signal reaches it, and such a thread keeps
// its process for ever; so no thread of the monitor makes one. The thread
// only waits on a socket to its process, which the monitor's end can always
// leave; a process stuck in the kernel holds nothing but that socket and the
// folder it reads, and dies with its thread once the kernel lets it go.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include <string>
#include <string_view>

#include "platform/file_identity.h"
#include "platform/posix/folder_open.h"
#include "platform/posix/unique_fd.h"
#include "platform/read_ahead.h"

namespace platform::posix {

// How a reader process opens a folder for the window's thread: as
// OpenFolderBelowTop(top, path), as OpenFolder(dir, path) (dir -1: from the
// current folder, for an absolute path), or as OpenParentFolder(dir).
enum class StepOpen : std::uint32_t { kBelowTop = 1, kBelow, kParent };

// A folder a reader process opened: its handle, identity and mode, and its
// file system's type where that could be told. Without a handle, error says why.
struct OpenedFolder {
  UniqueFd fd;
  FileIdentity identity;
  std::uint32_t mode = 0;
  bool fsKnown = false;
  unsigned long fsType = 0;
  int error = 0;
};

// A file a reader process opened: its handle, identity, mode and length.
// Without a handle, error says why.
struct OpenedFile {
  UniqueFd fd;
  FileIdentity identity;
  std::uint32_t mode = 0;
  std::int64_t size = 0;
  int error = 0;
};

class ReaderProcess {
 public:
  // Requests asked of it at once, at most.
  static constexpr std::size_t kBatch = 8;

  // The calling thread's process, started on first use and again after it
  // is gone; where the system gives none, each request fails.
  static ReaderProcess& OfThisThread();

  ~ReaderProcess();
  ReaderProcess(const ReaderProcess&) = delete;
  ReaderProcess& operator=(const ReaderProcess&) = delete;

  // As FileReader::Read, through the folder `fd` (its identity `folder`);
  // `key` tells one folder's reader from another's, so that each folder is
  // passed once. False where there is no process or it is gone (out is
  // then no result).
  bool Read(std::uint64_t key, int fd, const FileIdentity& folder, const char* name, const WindowPlan& plan,
            FileRead& out);
  // As FileReader::Recheck: `stands` where the name leads to `identity`,
  // else `out` is the file as the name gives it now.
  bool Recheck(std::uint64_t key, int fd, const FileIdentity& folder, const char* name,
               const FileIdentity& identity, const WindowPlan& plan, FileRead& out, bool& stands);

  // As FileReader::ReadEach: the files of `names` asked at once, each
  // handed to `batch` as it comes. How many were handed over or stopped
  // at; `stopped` where the batch stopped it, else the process is gone
  // from there on.
  std::size_t ReadEach(std::uint64_t key, int fd, const FileIdentity& folder, const char* const* names,
                       std::size_t n, const WindowPlan& plan, FileRead& out, FileReader::Batch& batch,
                       bool& stopped);

  // The window's thread's steps, each with its folder `fd` passed along.
  // False where there is no process or it went (nothing is known then).
  bool Open(StepOpen how, int dir, std::string_view top, std::string_view path, FolderUse use,
            const FileIdentity* identity, OpenedFolder& out);
  // The folder's regular files and folders, each as its type (DT_REG or
  // DT_DIR), name and NUL; where the listing failed, error says why
  // (atAnEntry: looking at an entry's type).
  bool List(int fd, std::string& entries, int& error, bool& atAnEntry);
  // Per name of `names` (each followed by a NUL), 1 where it is a regular
  // file now, else 0.
  bool Kinds(int fd, std::string_view names, std::string& regular);
  // The folder watched on the instance `inotify`: the watch, or -errno.
  bool Watch(int inotify, int fd, std::uint32_t mask, int& wd);

  // The name `name` of the folder `dir` looked at (its identity and mode),
  // or unlinked; error says why not.
  bool Name(bool unlink, int dir, std::string_view name, FileIdentity& identity, std::uint32_t& mode,
            int& error);

  // The file `leaf` of the folder `dir` opened with `flags`, never through a
  // link in its place.
  bool OpenFile(int dir, std::string_view leaf, int flags, OpenedFile& out);

  // Starts the process now where it is not running.
  void Prestart() {
    if (pid_ < 0) static_cast<void>(Start());
  }

  pid_t pid() const { return pid_; }

 private:
  ReaderProcess() = default;
  bool Start();
  bool Folder(std::uint64_t key, int fd);
  bool SendStep(std::uint32_t kind, std::size_t textLength, const int* fds, std::size_t count);
  ssize_t ReceiveStep(UniqueFd* fd);
  bool Request_(std::uint32_t kind, const char* name, const FileIdentity& identity, const WindowPlan& plan);
  bool Answer_(const FileIdentity& folder, const char* name, const WindowPlan& plan, FileRead& out,
               bool& stands);
  void Stop();

  pid_t pid_ = -1;
  int socket_ = -1;
  std::uint64_t key_ = 0;            // the folder the process has
  std::uint64_t instance_ = 0;       // the linked files' watch it was given
  unsigned char* buffer_ = nullptr;  // its messages; the process's own copy after the fork
};

// Whether the folder `fd` lies on a file system that may stop answering
// (network, FUSE, or one that cannot be told), whose files are then read by
// reader processes; a local one's are read by the reader threads.
bool MayStopAnswering(int fd);
// The same from the file system's type, where it could be told.
bool MayStopAnswering(bool known, unsigned long type);
// Whether any folder was read by reader processes yet.
bool ReaderProcessesWanted();
// For tests: reader processes for every file system.
void ForceReaderProcesses(bool on);

// The pids of reader processes now alive or not yet reaped (for tests).
std::size_t ReaderProcessesNotReaped();

}  // namespace platform::posix
