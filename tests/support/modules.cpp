/*
 * Returns every module to the state a fresh process has: held files are released first, then the
 * modLock, modDB and modSearch tables are reset and each platform service hook is set to none,
 * with the hold-change note only off Windows.
 */
#include "support/modules.h"

#include "contain/modLock.h"
#include "detect/modDB.h"
#include "platform/arrivals.h"
#include "platform/event_log.h"
#include "platform/filesystem.h"
#include "platform/runtime.h"
#include "platform/session.h"
#include "platform/shell_windows.h"
#include "platform/signature_watch.h"
#include "platform/window.h"
#include "scan/modSearch.h"
#ifndef _WIN32
#include "platform/posix/holds.h"
#endif

namespace testsupport {

void ResetModules() {
  // Released while the runtime that the release may yield to is still there.
  modLock::UnlockAll();
  // This comes after UnlockAll, whose release works from the lock table that this empties.
  modLock::Reset();
  modDB::Reset();
  modSearch::Reset();
  platform::SetRuntime(nullptr);
  platform::SetFileSystemObjectFactory(nullptr);
  platform::SetShellWindowsFactory({});
  platform::SetSessionClaimer({});
  platform::SetWarningSink(nullptr);
  platform::SetEventLog(nullptr);
  platform::SetFolderWatch(nullptr);
  platform::SetSignatureWatchFactory(nullptr);
#ifndef _WIN32
  platform::holds::SetOnChange(nullptr);
#endif
}

}  // namespace testsupport
