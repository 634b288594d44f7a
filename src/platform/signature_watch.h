#pragma once

// The signature file watched while the monitor runs: a new file renamed into
// its place, or written there and closed, is read off the window's thread
// and handed to the core whole, which loads it between two files.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

// What the watch read of the file put in place.
struct SignatureFileRead {
  bool read = false;    // the file's bytes are in `bytes`
  std::string bytes;    // raw, as on disk
  std::string failure;  // why it could not be read, where it could not
};

class SignatureWatch {
 public:
  virtual ~SignatureWatch() = default;
  // The newest file put in place since the last call, without waiting;
  // false where none came. Called on the window's thread only.
  virtual bool Take(SignatureFileRead& file) = 0;
};

// The newest file a watch's thread read, waiting for the window's thread.
// Both keep it (by a shared_ptr), so that the watch may go while its thread
// still reads.
class SignatureMailbox {
 public:
  // The watch's thread: only the newest counts, one not taken yet is replaced.
  void Put(SignatureFileRead read);
  // The window's thread: SignatureWatch::Take.
  bool Take(SignatureFileRead& file);

 private:
  std::mutex mutex_;
  bool ready_ = false;
  SignatureFileRead newest_;
};

// What a backend gives where its watch could not start: it says why in one
// line, and there is no watch.
std::unique_ptr<SignatureWatch> NoSignatureWatch(const std::exception& why);

// Watches the signature file `path` from now on; nullptr where it cannot
// (it says why in one line), and where no backend is installed.
using SignatureWatchFactory =
    std::function<std::unique_ptr<SignatureWatch>(const std::filesystem::path& path)>;
void SetSignatureWatchFactory(SignatureWatchFactory factory);
std::unique_ptr<SignatureWatch> WatchSignatureFile(const std::filesystem::path& path);

// The backend's own watch: inotify on Linux, ReadDirectoryChangesW on Windows.
std::unique_ptr<SignatureWatch> NativeSignatureWatch(const std::filesystem::path& path);

}  // namespace platform
