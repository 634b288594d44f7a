#pragma once

#include <QAbstractButton>
#include <QColor>

namespace platform::qt {

// The styled push button: a raised, rounded face in its back colour that
// lightens under the mouse and sinks while pressed, its caption centred in
// the button's own font.
class KvButton final : public QAbstractButton {
  Q_OBJECT
 public:
  KvButton(const QString& caption, const QColor& backColor, QWidget* parent);

  QColor BackColor() const { return backColor_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QColor backColor_;
  bool hover_ = false;
};

}  // namespace platform::qt
