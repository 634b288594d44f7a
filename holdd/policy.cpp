#include "holdd/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace holdd {

FileFacts Inspect(int fd) {
  FileFacts f;
  struct stat st {};
  struct statfs sfs {};
  f.flags = ::fcntl(fd, F_GETFL);
  if (f.flags < 0 || ::fstat(fd, &st) != 0) return f;
  f.mode = st.st_mode;
  f.owner = st.st_uid;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  // fstatfs works on O_PATH descriptors too, so the order of refusals holds.
  if (::fstatfs(fd, &sfs) != 0) return f;
  f.fsMagic = static_cast<std::int64_t>(sfs.f_type);
  f.ok = true;
  return f;
}

bool StallingFileSystem(std::int64_t magic) {
  switch (static_cast<std::uint32_t>(magic)) {
    case 0x65735546u:  // FUSE
    case 0x6969u:      // NFS
    case 0x517bu:      // SMB
    case 0xfe534d42u:  // SMB2
    case 0xff534d42u:  // CIFS
    case 0x00c36400u:  // Ceph
    case 0x5346414fu:  // AFS
    case 0x6b414653u:  // kAFS
    case 0x73757245u:  // Coda
    case 0x01021997u:  // 9p
    case 0x7461636fu:  // OCFS2
    case 0x01161970u:  // GFS2
    case 0x564c:       // NCP
    case 0x47504653u:  // GPFS
    case 0x0bd00bd0u:  // Lustre
    case 0x19830326u:  // FhGFS / BeeGFS
    case 0x013111a8u:  // IBRIX
      return true;
    default:
      return false;
  }
}

Verdict Judge(const FileFacts& f, uid_t clientUid) {
  if (!f.ok) return {Status::Failed, "the descriptor cannot be inspected"};
  if ((f.flags & O_PATH) == O_PATH) return {Status::NotReadable, "passed as O_PATH, not open for reading"};
  const int access = f.flags & O_ACCMODE;
  if (access != O_RDONLY && access != O_RDWR) return {Status::NotReadable, "not open for reading"};
  if (!S_ISREG(f.mode)) return {Status::NotRegular, "not a regular file"};
  if (StallingFileSystem(f.fsMagic)) return {Status::RemoteFileSystem, "on a FUSE or network file system"};
  if (clientUid != 0 && f.owner != clientUid && access != O_RDWR)
    return {Status::NotOwner, "neither owned by the client's user nor open for writing"};
  return {Status::Ok, {}};
}

}  // namespace holdd
