// The kernel hold of a handle that refuses readers is asked for apart from
// its open (RequestKernelHold), and given back by the last such handle.
#include "platform/posix/hold_triggers.h"

#include <fcntl.h>

#include "platform/posix/holds.h"
#include "platform/posix/unique_fd.h"

namespace platform::win32api {

bool OtherHoldAsked(const Table& t, HANDLE h, const Entry& e) {
  for (const auto& [other, o] : t.entries)
    if (other != h && o.holdAsked && SameFile(o, e.dev, e.ino)) return true;
  return false;
}

void GiveBackHold(const Entry& closing) { holds::Remove(closing.fd.get()); }

// The hold client is told outside the table's lock, through a descriptor of
// its own: it takes its own locks and may call back.
void AskHold(HANDLE h, bool hold) {
  Table& t = table();
  posix::UniqueFd fd;
  {
    std::lock_guard lock(t.mutex);
    const auto it = t.entries.find(h);
    if (it == t.entries.end() || !HoldsNoRead(it->second) || it->second.holdAsked == hold) return;
    it->second.holdAsked = hold;
    // One hold per file: the first handle asks, the last one gives it back.
    if (OtherHoldAsked(t, h, it->second)) return;
    fd.reset(::fcntl(it->second.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) {
      it->second.holdAsked = !hold;  // a hold not given back goes with the handle's close
      return;
    }
  }
  if (hold)
    holds::Add(fd.get());
  else
    holds::Remove(fd.get());
}

}  // namespace platform::win32api
