#pragma once

// The alert window of the Qt backend: the form as the core sees it
// (AlertWindow), its life, and the note on files not held.

#include <QPixmap>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/key_guard.h"
#include "platform/memory_window.h"
#include "platform/qt/activation.h"
#include "platform/qt/controls.h"
#include "platform/window.h"

class QLabel;

namespace platform::qt {

// The alert window, laid out in twips and scaled to the screen's logical DPI.
class QtAlertWindow final : public QWidget, public AlertWindow {
  Q_OBJECT
 public:
  QtAlertWindow();
  ~QtAlertWindow() override;

  ListView& lv() override { return *list_; }
  ImageList& ImageList1() override { return images_; }
  Label& Label3() override { return *counter_; }
  Label& lblFile() override { return *progress_; }
  TextBox& Text1() override { return *slot_; }
  TimerControl& Timer1() override { return *memoryTimer_; }
  TimerControl& Timer() override { return *watchTimer_; }
  void Show() override;
  void Hide() override;
  bool Visible() const override;
  void SetHeight(int twips) override;
  void SetWidth(int twips) override;
  void SetEvents(FormEvents* events) override { events_ = events; }

  // Runs the Load handler; the composition calls it once.
  void Load();
  // A close request (close box, signal, session end): runs the Unload
  // handler and, unless it cancels, the window goes away. True when gone.
  bool RequestClose();
  bool Gone() const { return gone_; }
  // Called once when the window has gone away.
  void SetOnUnloaded(std::function<void()> onUnloaded) { onUnloaded_ = std::move(onUnloaded); }

  // Why the file of a row is not kept from other programs (empty when it is,
  // or not known yet): a short line under the list says so while any shown
  // row's file is not held. The rows' own texts stay as they are.
  // Where every such row's reason is kHoldNotAnswered, the line says the
  // files are not held yet.
  using HoldCheck = std::function<std::string(const DetectedFile&)>;
  static constexpr const char* kHoldNotAnswered = "the hold service does not answer";
  void SetHoldCheck(HoldCheck check);
  void RefreshHoldNote();
  // The note's text; empty while it is hidden.
  QString HoldNoteText() const;

  // The clock of the quiet moment after the window comes up (KeyGuard).
  void SetKeyClock(std::function<KeyGuard::Clock::time_point()> now) { keyGuard_.SetClock(std::move(now)); }
  bool KeysQuiet() const { return keyGuard_.Quiet(); }

  // Twips to pixels at this window's logical DPI.
  int PxX(int twips) const;
  int PxY(int twips) const;
  // The outer size in pixels that a frame of this size would give.
  QSize FrameExtra() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  template <class Handler>
  void Dispatch(Handler handler);
  void Unload();
  // Puts the window on top and makes it the active one, as the platform allows.
  void BringBack();
  // Coming up: keys are dropped for a moment, and the focus leaves the
  // buttons that release or delete.
  void GuardKeys();

  bool gone_ = false;
  bool centred_ = false;
  qreal dpiX_ = 96, dpiY_ = 96;
  FormEvents* events_ = nullptr;
  std::function<void()> onUnloaded_;
  QPixmap picture_;
  HoldCheck holdCheck_;
  QLabel* holdNote_ = nullptr;
  KeyGuard keyGuard_;
  QWidget* firstFocus_ = nullptr;
  std::vector<QWidget*> unsafeFocus_;

  QtImageList images_;
  std::unique_ptr<QtListView> list_;
  std::unique_ptr<QtLabel> counter_, progress_;
  std::unique_ptr<QtTextBox> slot_;
  std::unique_ptr<QtTimer> memoryTimer_, watchTimer_;
};

// A handler's failure ends at the event that started it.
template <class Handler>
void QtAlertWindow::Dispatch(Handler handler) {
  if (events_ == nullptr || gone_) return;
  try {
    handler(*events_);
  } catch (...) {
    // No failure leaves an event of the window.
  }
}

}  // namespace platform::qt
