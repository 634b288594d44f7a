#pragma once

// Bringing the alert window to the front as the platform allows.

#include <QString>

class QWidget;

namespace platform::qt {

// Under X11, asks the window manager to make `window` the active one, as a
// task list asks on the user's behalf; nothing elsewhere.
void AskToBeActive(const QWidget& window);

// Whether showing the window again must unmap and map it for the window
// manager to put it on top and focus it: on Wayland, where it is shown but
// no longer the active window.
bool RemapToComeBack(const QString& platform, bool visible, bool active);

}  // namespace platform::qt
