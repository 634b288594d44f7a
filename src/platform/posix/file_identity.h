#pragma once

// The one identity comparison of the Linux backend: a file is its device and
// inode, as a stat of it gives them.

#include <sys/stat.h>

#include <cstdint>

#include "platform/file_identity.h"

namespace platform::posix {

inline FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
}

// Whether `st` is the file `identity`; never for an identity not known.
inline bool IsFile(const struct stat& st, const FileIdentity& identity) {
  return identity.known && static_cast<std::uint64_t>(st.st_dev) == identity.device &&
         static_cast<std::uint64_t>(st.st_ino) == identity.inode;
}

// Whether two stats are of one file.
inline bool IsFile(const struct stat& st, const struct stat& other) { return IsFile(st, IdentityOf(other)); }

}  // namespace platform::posix
