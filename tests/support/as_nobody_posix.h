#pragma once

// Shared with the benchmarks: the helper lives in testkit/.
#include "testkit/as_nobody_posix.h"
