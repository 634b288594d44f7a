// Painting the alert window's own surface: its picture in the top-left corner.
#include <QPainter>

#include "platform/qt/alert_window.h"

namespace platform::qt {

void QtAlertWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(0, 0, picture_);
}

}  // namespace platform::qt
