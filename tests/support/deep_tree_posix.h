#pragma once

// Shared with the benchmarks: the helper lives in testkit/.
#include "testkit/deep_tree_posix.h"
