#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace platform {

// The one failure type. A failing step throws it; an unguarded procedure lets
// it pass to its caller; a guarded one drops it and goes on with its next step.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure that comes of a limit of the process or the system (descriptors,
// memory, a name's length) rather than of the folder or file itself: the
// walk says which branch it left out because of one.
class LimitFailure : public Failure {
 public:
  using Failure::Failure;
};

[[noreturn]] void Fail(const std::string& what);
[[noreturn]] void FailLimit(const std::string& what);

// One step of a guarded procedure. Any failure of the step is dropped, the
// library's own (bad_alloc, filesystem_error) included, as the original
// runtime dropped every run-time error under its error handler.
template <class Step>
void Guarded(Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception&) {
  }
}

}  // namespace platform
