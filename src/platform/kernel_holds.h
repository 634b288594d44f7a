#pragma once

#include <string>

namespace platform {

// Starts the holds against other programs: on Linux by connecting to the
// hold service. Gives false (and the layer holds inside the process only)
// where they are not to be had; `why` then says what is missing.
bool StartKernelHolds(std::string* why);

}  // namespace platform
