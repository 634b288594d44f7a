// Placeholder until the lock table lands.
#include "contain/modLock.h"

namespace modLock {
State& state() {
  static State s;
  return s;
}
void Reset() { state() = State{}; }
bool LockFile(const std::filesystem::path&) { return false; }
void UnlockFile(std::int32_t) {}
void UnlockAll() {}
}  // namespace modLock
