/*
 * Keeps the installed backend factory for signature watches and the mailbox that hands the newest
 * read from a watch's thread to the window's thread. Put overwrites any read not yet taken, and
 * Take hands it over once.
 */
#include "platform/signature_watch.h"

#include <utility>

#include "platform/failure.h"
#include "platform/runtime.h"  // Warn

namespace platform {

namespace {
// A function-local static, so the factory exists before its first use, whatever the order of
// static initialisation.
SignatureWatchFactory& Factory() {
  static SignatureWatchFactory factory;
  return factory;
}
}  // namespace

void SetSignatureWatchFactory(SignatureWatchFactory factory) { Factory() = std::move(factory); }

void SignatureMailbox::Put(SignatureFileRead read) {
  const std::lock_guard lock(mutex_);
  newest_ = std::move(read);
  ready_ = true;
}

bool SignatureMailbox::Take(SignatureFileRead& file) {
  const std::lock_guard lock(mutex_);
  if (!ready_) return false;
  file = std::move(newest_);
  // Reset after the move so the mailbox holds nothing until the next Put.
  newest_ = SignatureFileRead{};
  ready_ = false;
  return true;
}

std::unique_ptr<SignatureWatch> NoSignatureWatch(const std::exception& why) {
  Guarded([&] {
    Warn("a new signature file is loaded only at the next start (" + std::string(why.what()) + ")");
  });
  return nullptr;
}

std::unique_ptr<SignatureWatch> WatchSignatureFile(const std::filesystem::path& path) {
  return Factory() ? Factory()(path) : nullptr;
}

}  // namespace platform
