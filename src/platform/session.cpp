// The installed claim of the desktop session.
#include "platform/session.h"

namespace platform {

namespace {
SessionClaimer sessionClaimer;
}  // namespace

void SetSessionClaimer(SessionClaimer claimer) { sessionClaimer = std::move(claimer); }

SessionClaim ClaimSession(HandOverHandler onHandOver) {
  return sessionClaimer ? sessionClaimer(std::move(onHandOver)) : SessionClaim::NoSession;
}

}  // namespace platform
