#pragma once

// Shared with the benchmarks: the helper lives in testkit/.
#include "testkit/patience.h"
