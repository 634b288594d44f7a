/*
 * Gives the reason a file is not held, and keeps the alert window's hold note in step: a hold
 * change queues RefreshHoldNote on the window's thread, which asks the hold check of every listed
 * file and shows one line, or hides the note when no file gives a reason.
 */
#include "platform/qt/hold_note.h"

#include <QLabel>
#include <QMetaObject>
#include <QPointer>

#include "platform/qt/alert_window.h"
#include "platform/utf8.h"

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
  // Unknown, Held and Asked give the empty string, which means no note for the file.
  return {};
}

// A FUSE file system's type carries the name its mounter gave it.
constexpr std::size_t kFileSystemUnits = 32;

std::string HoldNoteReason(const KernelHoldStatus& status) {
  // Only a refusal by the service names the file system, cut in the middle to 32 units; every
  // other state falls back to the state's own reason.
  if (status.state == KernelHoldState::ServiceRefused && !status.fileSystem.empty())
    return "files on " + ElideMiddle(DisplayText(status.fileSystem), kFileSystemUnits) + " cannot be held";
  return HoldNoteReason(status.state);
}

std::string KernelHoldNote(const DetectedFile& file) {
  // A file whose identity is not known has no hold state to look up, so it gives no reason.
  if (!file.identity.known) return {};
  return HoldNoteReason(KernelHoldStatusOf(file.identity));
}

void RefreshHoldNoteOnChange(QtAlertWindow& window) {
  QPointer<QtAlertWindow> target(&window);
  SetOnKernelHoldChange([target] {
    // Queued: the change may come from the client's own thread, and the
    // file layer calls in the middle of the core's work.
    QMetaObject::invokeMethod(
        target.data(),
        [target] {
          // The window may be destroyed before the queued call runs; the QPointer is then null and
          // the call does nothing.
          if (target) target->RefreshHoldNote();
        },
        Qt::QueuedConnection);
  });
}

void QtAlertWindow::SetHoldCheck(HoldCheck check) {
  holdCheck_ = std::move(check);
  RefreshHoldNote();
}

void QtAlertWindow::RefreshHoldNote() {
  if (gone_ || holdNote_ == nullptr) return;
  std::string why;
  int unheld = 0, unanswered = 0;
  const int rows = holdCheck_ ? list_->Count() : 0;
  for (int i = 1; i <= rows; ++i) {
    const std::string w = holdCheck_(list_->File(i));
    if (w.empty()) continue;
    if (why.empty()) why = w;
    ++unheld;
    if (w == kHoldNotAnswered) ++unanswered;
  }
  if (unheld == 0) {
    holdNote_->setVisible(false);
    holdNote_->clear();
    return;
  }
  // The note says "not held yet" only when every unheld file is still unanswered; three unheld
  // files with one unanswered read "3 files" with the first reason found.
  if (unanswered == unheld)
    holdNote_->setText(QStringLiteral("Not held yet: ") + QString::fromUtf8(kHoldNotAnswered));
  else
    holdNote_->setText(
        QStringLiteral("Not held: other programs can still read %1 (%2)")
            .arg(unheld == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(unheld),
                 QString::fromStdString(why)));
  holdNote_->setVisible(true);
}

QString QtAlertWindow::HoldNoteText() const {
  return holdNote_ != nullptr && !holdNote_->isHidden() ? holdNote_->text() : QString();
}

}  // namespace platform::qt
