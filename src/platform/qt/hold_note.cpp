#include "platform/qt/hold_note.h"

#include <QMetaObject>
#include <QPointer>

#include "platform/qt/alert_window.h"
#include "platform/utf8.h"

namespace platform::qt {

std::string HoldNoteReason(holds::HoldState state) {
  switch (state) {
    case holds::HoldState::Waiting:
      return "the hold service is not running";
    case holds::HoldState::KernelRefused:
      return "the kernel refused the hold";
    case holds::HoldState::ServiceRefused:
      return "the hold service refused it";
    case holds::HoldState::Unanswered:
      return QtAlertWindow::kHoldNotAnswered;
    case holds::HoldState::Unknown:
    case holds::HoldState::Held:
    case holds::HoldState::Asked:  // answered in a moment, as a rule
      break;
  }
  return {};
}

// A FUSE file system's type carries the name its mounter gave it.
constexpr std::size_t kFileSystemUnits = 32;

std::string HoldNoteReason(const holds::HoldStatus& status) {
  if (status.state == holds::HoldState::ServiceRefused && !status.fileSystem.empty())
    return "files on " + ElideMiddle(DisplayText(status.fileSystem), kFileSystemUnits) + " cannot be held";
  return HoldNoteReason(status.state);
}

std::string KernelHoldNote(const DetectedFile& file) {
  if (!file.identity.known) return {};
  return HoldNoteReason(holds::StatusOf(file.identity.device, file.identity.inode));
}

void RefreshHoldNoteOnChange(QtAlertWindow& window) {
  QPointer<QtAlertWindow> target(&window);
  holds::SetOnChange([target] {
    // Queued: the change may come from the client's own thread, and the
    // file layer calls in the middle of the core's work.
    QMetaObject::invokeMethod(
        target.data(),
        [target] {
          if (target) target->RefreshHoldNote();
        },
        Qt::QueuedConnection);
  });
}

}  // namespace platform::qt
