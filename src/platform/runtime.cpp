#include "platform/runtime.h"

#include <cstdio>
#include <utility>

#include "platform/failure.h"

namespace platform {

namespace {
Runtime* installed = nullptr;
std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}
}  // namespace

void SetRuntime(Runtime* runtime) { installed = runtime; }

Runtime& CurrentRuntime() {
  if (installed == nullptr) Fail("no window runtime");
  return *installed;
}

void DoEvents() {
  if (installed != nullptr) installed->DoEvents();
}

void Warn(const std::string& line) {
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::fprintf(stderr, "velmorix: %s\n", line.c_str());
  std::fflush(stderr);
}

void SetWarningSink(std::function<void(const std::string&)> sink) { Sink() = std::move(sink); }

}  // namespace platform
