#include "platform/signature_watch.h"

#include <utility>

namespace platform {

namespace {
SignatureWatchFactory& Factory() {
  static SignatureWatchFactory factory;
  return factory;
}
}  // namespace

void SetSignatureWatchFactory(SignatureWatchFactory factory) { Factory() = std::move(factory); }

std::unique_ptr<SignatureWatch> WatchSignatureFile(const std::filesystem::path& path) {
  return Factory() ? Factory()(path) : nullptr;
}

}  // namespace platform
