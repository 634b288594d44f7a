#pragma once

#include "platform/session.h"

namespace platform::qt {

// The session claimed by owning the monitor's name on the session bus
// (monitor_bus.h), without queueing: exactly one process owns it. A later
// start calls its HandOver, which only a peer of this process's own user
// may do. Every call of a start is bounded, so a frozen owner or bus
// cannot hang it.
SessionClaimer DBusSessionClaimer();

}  // namespace platform::qt
