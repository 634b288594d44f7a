#pragma once

// A Unix socket bound to a file: a stand-in service's listener, or a socket
// file among the entries a walk must leave alone.

#include <sys/socket.h>

#include <filesystem>

namespace testsupport {

// A socket of `type` (close-on-exec) bound to `path`, listening with
// `backlog` when it is above 0; -1 with errno set when a step fails
// (ENAMETOOLONG for a path that a socket address cannot hold).
int BindSocketFile(const std::filesystem::path& path, int type = SOCK_STREAM, int backlog = 0);

}  // namespace testsupport
