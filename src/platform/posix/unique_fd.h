#pragma once

// The Linux backend's owning descriptor: the one type the hold service and
// its client share (holdproto/unique_fd.h).

#include "holdproto/unique_fd.h"

namespace platform::posix {

using UniqueFd = holdproto::UniqueFd;

}  // namespace platform::posix
