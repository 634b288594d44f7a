#pragma once

// What the service may hold for whom. The service runs as root for every
// user of the machine, so a client may hold only what it could already
// overwrite or owns: holding refuses reads to everyone else.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "holdd/protocol.h"

namespace holdd {

// What the passed descriptor says about itself; gathered by Inspect.
struct FileFacts {
  int flags = 0;  // F_GETFL
  mode_t mode = 0;
  uid_t owner = 0;
  std::int64_t fsMagic = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool ok = false;  // fcntl, fstat and fstatfs all answered
};

FileFacts Inspect(int fd);

struct Verdict {
  Status status;
  std::string reason;
};

// `clientUid` comes from the socket's credentials, never from a message.
Verdict Judge(const FileFacts& f, uid_t clientUid);

// File systems whose daemon or server can stall the kernel's open of an
// event's file inside the listener's read().
bool StallingFileSystem(std::int64_t magic);

}  // namespace holdd
