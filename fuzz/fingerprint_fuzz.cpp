// File contents: the fingerprint equals the one worked out here from the
// contents straight, or both overflow and the slot keeps what it held.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "detect/modMei.h"
#include "fuzz_support.h"
#include "platform/failure.h"
#include "platform/memory_window.h"
#include "platform/window.h"

namespace {

std::string Hex(std::uint32_t v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%X", v);
  return buffer;
}

// The two windows of 202 bytes after the uncounted first one, at the fixed
// offsets on each side of 4520 bytes; bytes past the end count as 0.
std::optional<std::string> Expected(std::string_view bytes) {
  const bool shortFile = bytes.size() < 4520;
  const std::size_t startA = shortFile ? 1 : 3911, startB = shortFile ? 401 : 4311;
  auto at = [&](std::size_t k) -> std::uint64_t {
    return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0;
  };
  std::uint64_t sumA = 0, sumB = 0;
  for (std::size_t j = 0; j < 202; ++j) {
    sumA += at(startA + j) * at(startA + j) * at(startA + j);
    sumB += at(startB + j) * at(startB + j) * at(startB + j);
    if (sumB > 2147483647u) return std::nullopt;  // the running sum may not pass it
  }
  if (sumA > 2147483647u) return std::nullopt;
  return Hex(static_cast<std::uint32_t>(sumA)) + Hex(static_cast<std::uint32_t>(sumB)) +
         "79914R102910492019018";
}

struct World {
  fuzzsupport::Scratch scratch;
  std::filesystem::path file;
  platform::MemoryWindow window;
  int freeFd = -1;
  World() {
    file = scratch.root() / "sample.bin";
    freeFd = fuzzsupport::LowestFreeDescriptor();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  const std::string_view bytes = fuzzsupport::Bytes(data, size);
  fuzzsupport::WriteFile(w.file, bytes);
  const std::string before = "previous";
  w.window.slot.text = before;

  bool failed = false;
  try {
    modMei::ComputeFingerprint(w.file, modMei::kWindow, w.window.Text1());
  } catch (const platform::Failure&) {
    failed = true;
  }
  const std::optional<std::string> expected = Expected(bytes);
  if (failed && expected) fuzzsupport::Broken("the fingerprint failed where the sums fit");
  if (!failed && !expected) fuzzsupport::Broken("an overflowing sum gave a fingerprint");
  if (failed && w.window.slot.text != before) fuzzsupport::Broken("a failed fingerprint changed the slot");
  if (!failed && w.window.slot.text != *expected)
    fuzzsupport::Broken("the fingerprint differs from its sums");
  if (fuzzsupport::LowestFreeDescriptor() != w.freeFd) fuzzsupport::Broken("a descriptor outlived the input");
  return 0;
}
