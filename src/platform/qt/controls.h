#pragma once

// The alert window's controls as the core sees them (platform/window.h),
// over the Qt widgets the window makes.

#include <QPixmap>

#include <memory>
#include <string>
#include <vector>

#include "platform/memory_window.h"
#include "platform/window.h"

class QLabel;
class QLineEdit;
class QObject;
class QTimer;
class QTreeWidget;

namespace platform::qt {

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

}  // namespace platform::qt
