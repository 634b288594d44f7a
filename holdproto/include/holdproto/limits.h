#pragma once

// What a client may rely on: the service holds as many files for it as the
// monitor's lock table has slots (modLock::LockedHandles). The number is
// written here and the table takes its size from it, not the other way
// round: the service builds without anything of the monitor's core, and
// this header is the one both sides read. A refusal past it is ClientLimit.

#include <cstddef>

namespace holdproto {

inline constexpr std::size_t kMaxHoldsPerClient = 301;

}  // namespace holdproto
