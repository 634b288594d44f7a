#pragma once

// A signature watch the test feeds in place of the platform's: what it is
// offered is taken at the core's next look, as a file the real watch read.

#include <filesystem>
#include <memory>
#include <string>

#include "detect/modDB.h"
#include "platform/signature_watch.h"

namespace testsupport {

class FakeSignatureWatch final : public platform::SignatureWatch {
 public:
  bool Take(platform::SignatureFileRead& file) override {
    ++looks;
    if (!ready) return false;
    file = next;
    ready = false;
    return true;
  }
  void Offer(const std::string& bytes) {
    next = platform::SignatureFileRead{true, bytes, {}};
    ready = true;
  }
  void OfferUnreadable(const std::string& why) {
    next = platform::SignatureFileRead{false, {}, why};
    ready = true;
  }

  bool ready = false;
  platform::SignatureFileRead next;
  int looks = 0;
};

// modDB watches `path` through a fake, which it owns; the test feeds it.
inline FakeSignatureWatch& WatchSignaturesWithFake(const std::filesystem::path& path) {
  FakeSignatureWatch* fake = nullptr;
  platform::SetSignatureWatchFactory([&fake](const std::filesystem::path&) {
    auto watch = std::make_unique<FakeSignatureWatch>();
    fake = watch.get();
    return watch;
  });
  modDB::WatchSignatures(path);
  platform::SetSignatureWatchFactory(nullptr);
  return *fake;
}

inline std::string SignatureFile(const std::string& entries) { return "[Velmorix signatures]\r\n" + entries; }

}  // namespace testsupport
