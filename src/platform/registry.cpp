// The process-wide seams: the installed backends.
#include "platform/failure.h"
#include "platform/filesystem.h"
#include "platform/session.h"
#include "platform/shell_windows.h"

namespace platform {

namespace {
// Each seam starts empty, and the Create and Claim functions below fall back to a default while
// nothing is installed.
ShellWindowsFactory shellFactory;
FileSystemObjectFactory fsoFactory;
SessionClaimer sessionClaimer;

// Used while no shell factory is installed: it reports no windows, so callers walking Items find
// nothing.
class NoShellWindows final : public ShellWindows {
 public:
  std::int32_t Count() override { return 0; }
  std::vector<std::shared_ptr<ShellWindow>> Items() override { return {}; }
};
}  // namespace

void SetShellWindowsFactory(ShellWindowsFactory factory) { shellFactory = std::move(factory); }

std::unique_ptr<ShellWindows> CreateShellWindows() {
  // With no factory installed, an empty collection is returned, but an installed factory that
  // returns null calls Fail.
  if (!shellFactory) return std::make_unique<NoShellWindows>();
  auto windows = shellFactory();
  if (!windows) Fail("cannot create the shell window collection");
  return windows;
}

void SetFileSystemObjectFactory(FileSystemObjectFactory factory) { fsoFactory = std::move(factory); }

std::unique_ptr<FileSystemObject> CreateFileSystemObject() {
  // An installed factory replaces the native object, and a null result from either calls Fail.
  auto fso = fsoFactory ? fsoFactory() : CreateNativeFileSystemObject();
  if (!fso) Fail("cannot create the file-system object");
  return fso;
}

void SetSessionClaimer(SessionClaimer claimer) { sessionClaimer = std::move(claimer); }

SessionClaim ClaimSession(HandOverHandler onHandOver) {
  // Without a claimer, every start gets NoSession and runs.
  return sessionClaimer ? sessionClaimer(std::move(onHandOver)) : SessionClaim::NoSession;
}

}  // namespace platform
