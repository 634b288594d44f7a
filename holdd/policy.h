#pragma once

// What the service may hold for whom. The service runs as root for every
// user of the machine, so a client may hold only what it could already
// overwrite or owns: holding refuses reads to everyone else.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "holdproto/protocol.h"

namespace holdd {

// The service's quotas, kept by the socket side (server.cpp) beside the
// protocol's per-client limit (kMaxHoldsPerClient). The totals bound what
// the root service keeps for all users together; the per-user ones keep one
// user from using up what the others' monitors need. Root is not bounded by
// the per-user ones.
inline constexpr std::size_t kMaxHolds = 8192;
inline constexpr std::size_t kMaxClients = 1024;
inline constexpr std::size_t kMaxClientsPerUser = 32;
inline constexpr std::size_t kMaxHoldsPerUser = 1024;

// What the passed descriptor says about itself; gathered by Inspect.
struct FileFacts {
  int flags = 0;           // F_GETFL
  bool described = false;  // fcntl answered
  // The descriptor's mount was found among the client's mounts, of this type.
  bool placed = false;
  bool outOfTime = false;  // the client's mount table was not searched within the budget
  std::string fsType;
  mode_t mode = 0;
  uid_t owner = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool ok = false;  // fstat answered (asked only on an inspectable file system)
};

using Clock = std::chrono::steady_clock;
// What one judgement may spend searching a client's mount table. A client
// can make each line of its table cost the kernel milliseconds (thousands
// of mounts stacked on one folder), and the search costs its user's time
// only (holdd/judges.h); past this the hold is refused as OutOfTime.
inline constexpr auto kJudgementBudget = std::chrono::milliseconds(250);

// Never calls into the descriptor's file system before its mount is known to
// be one that cannot stall: `client` and `clientPidfd` name the process whose
// mounts are searched, read no further than `deadline`.
FileFacts Inspect(int fd, pid_t client, int clientPidfd, Clock::time_point deadline);

struct MountType {
  std::string type;        // empty when not among the client's mounts or the process is gone
  bool outOfTime = false;  // the search stopped at the deadline
};
// The type of mount `mntId` as the client's process sees its mounts. The
// table is read in small pieces, up to the mount's line and no further
// than `deadline`: one read of the kernel's makes as many lines as fit.
MountType ClientMountType(long mntId, pid_t client, int clientPidfd, Clock::time_point deadline);

struct Verdict {
  holdproto::Status status;
  std::string reason;
};

// `clientUid` comes from the socket's credentials, never from a message.
Verdict Judge(const FileFacts& f, uid_t clientUid);

}  // namespace holdd
