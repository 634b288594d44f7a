/*
 * Holds the installed folder watch in one unlocked pointer, null until SetFolderWatch.
 */
#include "platform/arrivals.h"

namespace platform {

namespace {
FolderWatch* installed = nullptr;
}  // namespace

void SetFolderWatch(FolderWatch* watch) { installed = watch; }
FolderWatch* CurrentFolderWatch() { return installed; }

}  // namespace platform
