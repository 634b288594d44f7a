#include "platform/failure.h"

namespace platform {

void Fail(const std::string& what) { throw Failure(what); }

}  // namespace platform
