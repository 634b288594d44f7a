// The controls as the core sees them, over the Qt widgets the window made:
// each keeps its value beside its widget, and a window gone leaves them
// writable.
#include "platform/qt/controls.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>

#include "platform/failure.h"
#include "platform/utf8.h"

namespace platform::qt {

// The caption is stored before the widget check, so the last value set survives while the widget
// is left unchanged: after the window is gone, or while a hidden-only label is hidden.
void QtLabel::SetCaption(const std::string& caption) {
  caption_ = caption;
  if (gone_ || (hiddenOnly_ && !widget_->isVisible())) return;
  widget_->setText(QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())));
}

// The connections made with context_ end when the box is destroyed, since Qt drops a connection
// whose context object is deleted.
QtTextBox::QtTextBox(QLineEdit* widget, const bool& gone)
    : widget_(widget), gone_(gone), context_(std::make_unique<QObject>()) {
  // What the user types is the box's text too.
  QObject::connect(widget_, &QLineEdit::textEdited, widget_,
                   [this](const QString& t) { text_ = t.toStdString(); });
  // Focus reaching the box pulls in any text set while it was unfocused.
  QObject::connect(qApp, &QApplication::focusChanged, context_.get(), [this](QWidget*, QWidget* now) {
    if (now == widget_) Sync();
  });
}

void QtTextBox::SetText(const std::string& text) {
  text_ = text;
  // Without focus the text waits for the focus handler. With focus the widget update is queued,
  // and syncPending_ folds several sets made before the loop runs into one Sync of the latest
  // text.
  if (gone_ || syncPending_ || !widget_->hasFocus()) return;
  syncPending_ = true;
  QMetaObject::invokeMethod(
      context_.get(),
      [this] {
        syncPending_ = false;
        Sync();
      },
      Qt::QueuedConnection);
}

void QtTextBox::Sync() {
  if (gone_) return;
  const QString text = QString::fromUtf8(text_.data(), static_cast<qsizetype>(text_.size()));
  // Writes only when the text differs, so an equal text does not reset the line edit's cursor.
  if (widget_->text() != text) widget_->setText(text);
}

int QtImageList::ListImageIndex(int item) const {
  // Indexes are 1-based: with two images, 1 and 2 pass, while 0 and 3 fail; Image subtracts one to
  // index the vector.
  if (item < 1 || item > static_cast<int>(images.size())) Fail("Index out of bounds");
  return item;
}

const QPixmap& QtImageList::Image(int index) const {
  return images[static_cast<std::size_t>(ListImageIndex(index) - 1)];
}

namespace {
// A cell as the user reads it: control, bidirectional and invisible
// characters as their escapes (the row keeps its own text).
QString Shown(const std::string& text) {
  const std::string shown = DisplayText(text);
  return QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()));
}
}  // namespace

// Each tree item keeps its raw texts, icon index and file beside what it shows. The shown cells
// are escaped copies, so reads come from these fields.
class QtListView::Row final : public QTreeWidgetItem {
 public:
  Row(const std::string& t, int icon) : text(t), smallIcon(icon) {
    setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren);
    setCheckState(0, Qt::Unchecked);
    setText(0, Shown(t));
  }
  std::string text, sub1, sub2;
  int smallIcon;
  DetectedFile file;
};

// Rows are 1-based as well: row 1 is top-level item 0.
QtListView::Row& QtListView::At(int row) const {
  if (row < 1 || row > widget_->topLevelItemCount()) Fail("Index out of bounds");
  return *static_cast<Row*>(widget_->topLevelItem(row - 1));
}

// Once the window is gone, each member works on detached_ instead of the tree, so the core can
// keep using the list.
int QtListView::Count() const { return gone_ ? detached_.Count() : widget_->topLevelItemCount(); }

int QtListView::Add(const std::string& text, int smallIcon) {
  if (gone_) return detached_.Add(text, smallIcon);
  // The icon is looked up before the item is made, so a bad index fails with nothing added.
  const QPixmap& icon = images_.Image(smallIcon);
  auto* item = new Row(text, smallIcon);
  item->setIcon(0, QIcon(icon));
  widget_->addTopLevelItem(item);
  // The count after the append is the new row's 1-based index.
  return widget_->topLevelItemCount();
}

bool QtListView::Checked(int row) const {
  return gone_ ? detached_.Checked(row) : At(row).checkState(0) == Qt::Checked;
}

void QtListView::SetChecked(int row, bool checked) {
  if (gone_) return detached_.SetChecked(row, checked);
  At(row).setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

std::string QtListView::Text(int row) const { return gone_ ? detached_.Text(row) : At(row).text; }

int QtListView::SmallIcon(int row) const { return gone_ ? detached_.SmallIcon(row) : At(row).smallIcon; }

std::string QtListView::SubItem(int row, int index) const {
  if (gone_) return detached_.SubItem(row, index);
  const Row& r = At(row);
  if (index == 1) return r.sub1;
  if (index == 2) return r.sub2;
  Fail("Invalid property value");
}

void QtListView::SetSubItem(int row, int index, const std::string& text) {
  if (gone_) return detached_.SetSubItem(row, index, text);
  Row& r = At(row);
  if (index != 1 && index != 2) Fail("Invalid property value");
  (index == 1 ? r.sub1 : r.sub2) = text;
  // Keeps the raw text and shows its escaped form in the column of the same number.
  r.setText(index, Shown(text));
}

DetectedFile QtListView::File(int row) const { return gone_ ? detached_.File(row) : At(row).file; }

void QtListView::SetFile(int row, const DetectedFile& file) {
  if (gone_) return detached_.SetFile(row, file);
  At(row).file = file;
}

void QtListView::Clear() {
  if (gone_) return detached_.Clear();
  widget_->clear();
}

// enabled_ starts false so that SetEnabled takes its full path. The QTimer's interval is raised to
// at least kShortestInterval, while interval_ keeps the value asked for.
QtTimer::QtTimer(QTimer* timer, int interval, bool enabled, const bool& gone)
    : timer_(timer), interval_(interval), enabled_(false), gone_(gone) {
  timer_->setInterval(std::max(interval, kShortestInterval));
  SetEnabled(enabled);
}

void QtTimer::SetEnabled(bool enabled) {
  // The flag follows the caller even after the window is gone; only the QTimer is left untouched
  // then.
  enabled_ = enabled;
  if (gone_) return;
  // Enabling a running timer does not restart its count.
  if (enabled && !timer_->isActive()) timer_->start();
  if (!enabled) timer_->stop();
}

// Ignores gone_ and leaves enabled_ as it was, so Unload can halt the timer after setting gone_,
// when SetEnabled(false) would return early.
void QtTimer::Stop() { timer_->stop(); }

}  // namespace platform::qt
