/*
 * A push button painted by hand instead of by the style. Enter and leave events set a hover flag
 * and repaint. The paint pass derives its shades from the back colour and the button's state:
 * disabled, then pressed, then hovered. Over that it draws a vertical gradient face, a top
 * highlight, a frame, the caption and, with focus, a dotted rectangle.
 */
#include "platform/qt/kv_button.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace platform::qt {

KvButton::KvButton(const QString& caption, const QColor& backColor, QWidget* parent)
    : QAbstractButton(parent), backColor_(backColor) {
  setText(caption);
  // Strong focus lets both Tab and a click give focus, which the frame colour and the dotted
  // rectangle show; WA_Hover makes Qt send the enter and leave events.
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
}

// The caption's size plus margins: a caption 60 by 14 pixels asks for 84 by 26; with
// TextShowMnemonic the ampersand is not measured.
QSize KvButton::sizeHint() const { return fontMetrics().size(Qt::TextShowMnemonic, text()) + QSize(24, 12); }

void KvButton::enterEvent(QEnterEvent* event) {
  hover_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void KvButton::leaveEvent(QEvent* event) {
  hover_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void KvButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool down = isDown();
  // The half-pixel inset puts the one-pixel frame on whole pixels, so it is drawn sharp.
  const QRectF face = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath outline;
  outline.addRoundedRect(face, 3, 3);

  // Disabled wins over pressed, and pressed over hover; lighter(104) means four percent lighter.
  QColor base = backColor_;
  if (!isEnabled())
    base = base.lighter(104);
  else if (down)
    base = base.darker(112);
  else if (hover_)
    base = base.lighter(106);
  QLinearGradient fill(face.topLeft(), face.bottomLeft());
  // Pressed, the top is flat and the bottom lighter, so the face looks sunk; otherwise it is light
  // at the top and darker at the bottom.
  fill.setColorAt(0, down ? base : base.lighter(112));
  fill.setColorAt(0.5, base);
  fill.setColorAt(1, down ? base.lighter(106) : base.darker(108));
  p.fillPath(outline, fill);

  // A light inner edge on top, a darker frame around.
  p.setPen(QPen(QColor(255, 255, 255, down ? 40 : 150), 1));
  // Inset three pixels so the highlight stays inside the rounded corners.
  p.drawLine(QPointF(face.left() + 3, face.top() + 1), QPointF(face.right() - 3, face.top() + 1));
  p.setPen(QPen(hasFocus() ? QColor(70, 110, 170) : QColor(138, 138, 138), 1));
  p.drawPath(outline);

  QRect caption = rect();
  // The caption moves one pixel down and to the right while the button is pressed.
  if (down) caption.translate(1, 1);
  p.setPen(isEnabled() ? QColor(0, 0, 0) : QColor(150, 150, 150));
  p.setFont(font());
  p.drawText(caption, Qt::AlignCenter | Qt::TextShowMnemonic, text());

  if (hasFocus()) {
    QPen dots(QColor(90, 90, 90), 1, Qt::DotLine);
    p.setPen(dots);
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(rect()).adjusted(3.5, 3.5, -4.5, -4.5));
  }
}

}  // namespace platform::qt
