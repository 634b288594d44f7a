#include "platform/qt/hold_note.h"

#include <QMetaObject>
#include <QPointer>

#include "platform/qt/alert_window.h"

namespace platform::qt {

std::string HoldNoteReason(KernelHoldState state) {
  switch (state) {
    case KernelHoldState::Waiting:
      return "the hold service is not running";
    case KernelHoldState::KernelRefused:
      return "the kernel refused the hold";
    case KernelHoldState::ServiceRefused:
      return "the hold service refused it";
    case KernelHoldState::Unanswered:
      return QtAlertWindow::kHoldNotAnswered;
    case KernelHoldState::Unknown:
    case KernelHoldState::Held:
    case KernelHoldState::Asked:  // answered in a moment, as a rule
      break;
  }
  return {};
}

std::string KernelHoldNote(const DetectedFile& file) {
  if (!file.identity.known) return {};
  return HoldNoteReason(KernelHoldStateOf(file.identity));
}

void RefreshHoldNoteOnChange(QtAlertWindow& window) {
  QPointer<QtAlertWindow> target(&window);
  SetOnKernelHoldChange([target] {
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
