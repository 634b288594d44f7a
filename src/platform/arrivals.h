#pragma once

// Files that arrive in the trees of shown folders: the folders a shown
// folder's scan enters are watched, and what appears in them is handed to
// the core at the next watch tick, in the order it came.

#include <filesystem>
#include <memory>
#include <span>

#include "platform/filesystem.h"

namespace platform {

// One thing that arrived in the tree of a shown folder.
struct Arrival {
  enum class Kind {
    // Files that appeared in `folder` or were written there: its ListFiles()
    // gives those that are regular files now, in the order they came.
    kFiles,
    // The subfolder `path` appeared in `folder`: to be walked as the scan
    // walks a subfolder.
    kFolder,
    // Arrivals in the shown folder `path` were lost (a full queue): walk it
    // again as a scan would.
    kWalkAgain,
    // The file or folder `path` was renamed or moved within the watched
    // trees to `to`, in the folder `within` (unknown where not to be had);
    // what arrived there comes by itself too.
    kMoved,
  };
  Kind kind = Kind::kFiles;
  std::unique_ptr<Folder> folder;  // held, so that its files open through it
  std::filesystem::path path;
  std::filesystem::path to;
  FileIdentity within;
};

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  // The folders the walk opens from now until End() belong to the shown
  // folder `shown`, each watched before it is listed.
  virtual void Begin(const std::filesystem::path& shown) = 0;
  virtual void End() = 0;
  // The folders now on show: the watches and waiting arrivals of every other
  // shown folder go.
  virtual void Keep(std::span<const std::filesystem::path::string_type> shown) = 0;
  // Takes what arrived up to now; what arrives later waits for the next Take.
  virtual void Take() = 0;
  // The next of what Take() took; false after the last. The folders opened
  // while a kFolder arrival is walked belong to the shown folders of the
  // folder it appeared in, until the next call.
  virtual bool Next(Arrival& arrival) = 0;
};

// A watch fed by the event loop: the loop waits for its descriptor to be
// readable and has it take what the system queued meanwhile.
class DrainedFolderWatch : public FolderWatch {
 public:
  virtual int Descriptor() const = 0;
  // Reads what the system has queued, without waiting.
  virtual void Drain() = 0;
};

// The backend's own drained watch (inotify on Linux). Fails where the
// system gives none.
std::unique_ptr<DrainedFolderWatch> CreateDrainedFolderWatch();

// Installed by the composition; without one nothing is watched. The one
// registry of the watch: the walk tells the installed watch of the folders
// it enters.
void SetFolderWatch(FolderWatch* watch);
FolderWatch* CurrentFolderWatch();

}  // namespace platform
