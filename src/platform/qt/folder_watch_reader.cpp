/*
 * Installs the folder watch for the core and drains it from the event loop: each wake empties the
 * kernel's queue into the watch, then the notifier rests kRestMs before it listens again.
 */
#include "platform/qt/folder_watch_reader.h"

#include <string>

#include "platform/arrivals.h"
#include "platform/failure.h"
#include "platform/runtime.h"

namespace platform::qt {

FolderWatchReader::FolderWatchReader() : watch_(CreateDrainedFolderWatch()) {
  notifier_ = std::make_unique<QSocketNotifier>(watch_->Descriptor(), QSocketNotifier::Read);
  rest_.setSingleShot(true);
  rest_.setInterval(kRestMs);
  QObject::connect(&rest_, &QTimer::timeout, notifier_.get(), [this] { notifier_->setEnabled(true); });
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    watch_->Drain();
    notifier_->setEnabled(false);
    rest_.start();
  });
  SetFolderWatch(watch_.get());
}

FolderWatchReader::~FolderWatchReader() {
  // Clears the installed watch only while it is still this one, so that a watch installed since is
  // left in place.
  if (CurrentFolderWatch() == watch_.get()) SetFolderWatch(nullptr);
}

std::unique_ptr<FolderWatchReader> StartFolderWatch() {
  try {
    return std::make_unique<FolderWatchReader>();
  } catch (const Failure& failure) {
    Warn(std::string("files that arrive in shown folders are not checked (") + failure.what() + ")");
    return nullptr;
  }
}

}  // namespace platform::qt
