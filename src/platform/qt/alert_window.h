#pragma once

#include <QPixmap>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/key_guard.h"
#include "platform/memory_window.h"
#include "platform/window.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QTimer;
class QTreeWidget;

namespace platform::qt {

class KvButton;

// The controls as the core sees them. Each keeps its value beside the widget,
// so that what the core writes reads back byte for byte; once the window is
// gone, writes stay in the control and no longer reach a widget.
class QtLabel final : public Label {
 public:
  // hiddenOnly: a label that is never shown keeps its caption beside the
  // widget only, and writing it lays out no text; the scanner writes it
  // before every file.
  QtLabel(QLabel* widget, const bool& gone, bool hiddenOnly = false)
      : widget_(widget), gone_(gone), hiddenOnly_(hiddenOnly) {}
  std::string Caption() const override { return caption_; }
  void SetCaption(const std::string& caption) override;

 private:
  QLabel* widget_;
  const bool& gone_;
  bool hiddenOnly_;
  std::string caption_;
};

// The fingerprint slot is written for every file a scan takes up, and its
// widget lies off the client area: the text reaches the widget only when it
// has the focus (once per pass of the event loop) or gains it, so that a
// write lays out no text.
class QtTextBox final : public TextBox {
 public:
  QtTextBox(QLineEdit* widget, const bool& gone);
  std::string Text() const override { return text_; }
  void SetText(const std::string& text) override;

 private:
  void Sync();

  QLineEdit* widget_;
  const bool& gone_;
  std::string text_;
  bool syncPending_ = false;
  // Ends the focus connection and any pending sync with this box: the
  // window's close in its destructor moves the focus after the box is gone.
  std::unique_ptr<QObject> context_;
};

class QtImageList final : public ImageList {
 public:
  int ListImageIndex(int item) const override;
  const QPixmap& Image(int index) const;  // fails when absent
  std::vector<QPixmap> images;
};

class QtListView final : public ListView {
 public:
  QtListView(QTreeWidget* widget, const QtImageList& images, const bool& gone)
      : widget_(widget), images_(images), gone_(gone) {}
  int Count() const override;
  int Add(const std::string& text, int smallIcon) override;
  bool Checked(int row) const override;
  void SetChecked(int row, bool checked) override;
  std::string Text(int row) const override;
  int SmallIcon(int row) const override;
  std::string SubItem(int row, int index) const override;
  void SetSubItem(int row, int index, const std::string& text) override;
  DetectedFile File(int row) const override;
  void SetFile(int row, const DetectedFile& file) override;
  void Clear() override;

 private:
  class Row;
  Row& At(int row) const;

  QTreeWidget* widget_;
  const QtImageList& images_;
  const bool& gone_;
  MemoryListView detached_;  // the list once the window is gone
};

class QtTimer final : public TimerControl {
 public:
  QtTimer(QTimer* timer, int interval, bool enabled, const bool& gone);
  bool Enabled() const override { return enabled_; }
  void SetEnabled(bool enabled) override;
  int Interval() const override { return interval_; }
  void Stop();

  // Like the home platform's window timers, never faster than its clock
  // tick (about 15.6 ms by default, whatever shorter interval is asked for).
  // At 10 ms the 1 ms memory timer alone kept an idle monitor above 1% of
  // a core.
  static constexpr int kShortestInterval = 16;

 private:
  QTimer* timer_;
  int interval_;
  bool enabled_;
  const bool& gone_;
};

// Whether showing the window again must unmap and map it for the window
// manager to put it on top and focus it: on Wayland, where it is shown but
// no longer the active window.
bool RemapToComeBack(const QString& platform, bool visible, bool active);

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

}  // namespace platform::qt
