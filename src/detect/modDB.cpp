// Placeholder until the signature database lands.
#include "detect/modDB.h"

#include "platform/failure.h"

namespace modDB {
State& state() {
  static State s;
  return s;
}
void Reset() { state() = State{}; }
void LoadSignatures(const std::filesystem::path&) { platform::Fail("not built"); }
bool CheckFile(const std::filesystem::path&) { return false; }
void AddDetection(const std::string&, const std::filesystem::path&, const std::string&) {}
}  // namespace modDB
