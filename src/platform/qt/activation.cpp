// Bringing the alert window up where the window manager would leave it
// behind: the raw X11 activation request, and whether Wayland needs a remap.
#include "platform/qt/activation.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QGuiApplication>
#include <QWidget>

#include <cstdlib>
#include <cstring>

namespace platform::qt {

// An X11 window manager with focus-stealing prevention (mutter) maps a window
// that no user input opened below the active one, with only an attention
// hint. An alert must be seen, so the window asks to be made active, as a
// window the user picks from a task list; it stays a normal window, so the
// user's next click elsewhere puts it back behind. Qt's own request carries
// its last input time, which the window manager refuses as stale.
void AskToBeActive(const QWidget& window) {
  const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return;  // not on X11: nothing to ask
  xcb_connection_t* c = x11->connection();
  const char name[] = "_NET_ACTIVE_WINDOW";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
  if (atom == nullptr) return;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (atom->atom != XCB_ATOM_NONE && screen != nullptr) {
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window.winId());
    event.type = atom->atom;
    event.data.data32[0] = 2;                 // on the user's behalf, as a task list asks
    event.data.data32[1] = XCB_CURRENT_TIME;  // now: the detection is the event
    // Sent after the map request on the same connection, so the window
    // manager has the window by the time it reads this.
    xcb_send_event(c, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
  }
  std::free(atom);
}

bool RemapToComeBack(const QString& platform, bool visible, bool active) {
  return visible && !active && platform.startsWith(QLatin1String("wayland"));
}

}  // namespace platform::qt
