#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>

#include "platform/arrivals.h"

namespace platform::qt {

// The watch of shown folders' trees, installed for the core and read by the
// event loop: what the kernel queued is taken into the watch's own queue as
// it comes, then the descriptor rests a moment, so that a file rewritten
// without pause wakes the loop a bounded number of times a second (the
// kernel merges its repeated events meanwhile).
class FolderWatchReader final : public QObject {
 public:
  FolderWatchReader();
  ~FolderWatchReader() override;
  static constexpr int kRestMs = 10;

 private:
  std::unique_ptr<DrainedFolderWatch> watch_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer rest_;
};

// Starts the watch; where the kernel gives none it says so in one line on
// standard error and returns nullptr: shown folders are then scanned as they
// appear, and what arrives in them later is not.
std::unique_ptr<FolderWatchReader> StartFolderWatch();

}  // namespace platform::qt
