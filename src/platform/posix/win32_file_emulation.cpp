// The emulated Win32 file layer's helpers lent to the safe delete (and to
// SetFileAttributesW): the table's lock, the delete share check, the inode
// flags.
#include "platform/posix/win32_file_emulation.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "platform/posix/handle_table.h"

namespace platform::win32api {

std::unique_lock<std::mutex> LockHandles() { return std::unique_lock(table().mutex); }

bool DeleteShared(dev_t dev, ino_t ino) { return DeleteShared(table(), dev, ino); }

bool ClearInodeFlags(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
    return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL;  // no flags on this file system
  const int cleared = flags & ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
  return cleared == flags || ::ioctl(fd, FS_IOC_SETFLAGS, &cleared) == 0;
}

}  // namespace platform::win32api
