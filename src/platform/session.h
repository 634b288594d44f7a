#pragma once

#include <functional>

namespace platform {

// One monitor per desktop session: the first start claims the session, and a
// later start in the same session hands over to it instead of running beside.
enum class SessionClaim {
  Claimed,     // this process is the session's monitor
  HandedOver,  // another monitor runs; it was told of this start
  Unanswered,  // another monitor holds the session but did not take the
               // hand-over; the backend said so on standard error
  NoSession,   // nothing to claim (no session bus): runs as before
};

// Runs on the window's thread each time a later start hands over.
using HandOverHandler = std::function<void()>;
using SessionClaimer = std::function<SessionClaim(HandOverHandler)>;

// The composition installs the backend's claimer; without one every start
// finds no session and runs.
void SetSessionClaimer(SessionClaimer claimer);
SessionClaim ClaimSession(HandOverHandler onHandOver);

}  // namespace platform
