#include "platform/runtime.h"

#include "platform/failure.h"

namespace platform {

namespace {
Runtime* installed = nullptr;
}

void SetRuntime(Runtime* runtime) { installed = runtime; }

Runtime& CurrentRuntime() {
  if (installed == nullptr) Fail("no window runtime");
  return *installed;
}

void DoEvents() {
  if (installed != nullptr) installed->DoEvents();
}

}  // namespace platform
