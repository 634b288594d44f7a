/*
 * Each function throws Failure or LimitFailure with the message; neither returns.
 */
#include "platform/failure.h"

namespace platform {

void Fail(const std::string& what) { throw Failure(what); }

void FailLimit(const std::string& what) { throw LimitFailure(what); }

}  // namespace platform
