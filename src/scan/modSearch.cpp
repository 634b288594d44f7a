// Placeholder until the scanner lands.
#include "scan/modSearch.h"

#include "platform/failure.h"

namespace modSearch {
State& state() {
  static State s;
  return s;
}
void Reset() { state() = State{}; }
void ScanFolder(const std::filesystem::path&, platform::Label&) { platform::Fail("not built"); }
void ScanFiles(const std::filesystem::path&, platform::Label&) { platform::Fail("not built"); }
void ScanSubFolders(const std::filesystem::path&, platform::Label&) {}
}  // namespace modSearch
