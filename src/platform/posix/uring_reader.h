#pragma once

// A local folder's files read by a reader thread through io_uring: a batch
// of files opened at once, each measured through its own open, then both
// windows read and the file closed, the three linked, so that a batch of
// eight costs a few system calls rather than forty. Where the kernel has no
// io_uring (too old, disabled by io_uring_disabled, refused by a seccomp
// filter) the caller reads with plain calls.

#include <cstddef>

#include "platform/read_ahead.h"

namespace platform::posix {

// Whether this thread has a ring: made on first use; once the kernel
// refuses one, no thread asks again.
bool UringReady();

// As FileReader::ReadEach through the folder `dirfd` (its identity
// `folder`), each file as the plain reader reads it: only a regular file's
// windows read, anything else closed unread, each failure the file's own.
// False where the ring could not be used, nothing then told to `batch`.
bool UringReadEach(int dirfd, const FileIdentity& folder, const char* const* names, std::size_t n,
                   const WindowPlan& plan, FileRead& out, FileReader::Batch& batch);

// For tests: the files the rings have read so far (platform::ForcePlainReads
// turns them off).
std::size_t UringFilesRead();

}  // namespace platform::posix
