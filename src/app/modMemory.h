#pragma once

#include <cstdint>

namespace modMemory {

// Empties the process's working set; failures go unnoticed.
void TrimMemory();
// Sets the calling thread's priority; gives the system call's result.
std::int32_t SetPriority(std::int32_t priority);

}  // namespace modMemory
