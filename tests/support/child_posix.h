#pragma once

// Shared with the benchmarks: the helper lives in testkit/.
#include "testkit/child_posix.h"
