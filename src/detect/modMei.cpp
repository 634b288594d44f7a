// Placeholder until the fingerprint lands.
#include "detect/modMei.h"

#include "platform/failure.h"

namespace modMei {
void ComputeFingerprint(const std::filesystem::path&, std::int32_t) { platform::Fail("not built"); }
std::string Fingerprint(const std::filesystem::path&, std::int32_t) { platform::Fail("not built"); }
}  // namespace modMei
