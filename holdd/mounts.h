#pragma once

// Which file system a passed descriptor lives on, learnt without asking that
// file system anything: the mount's id from /proc/self/fdinfo/N, looked up in
// the client's /proc/PID/mountinfo. Both texts are made by the kernel from
// memory. Header only, so that the fuzz target parses exactly this.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace holdd {

// The "mnt_id:" line of an fdinfo text.
inline std::optional<long> MountIdOf(std::string_view fdinfo) {
  for (std::size_t at = 0; at < fdinfo.size();) {
    std::size_t end = fdinfo.find('\n', at);
    if (end == std::string_view::npos) end = fdinfo.size();
    std::string_view line = fdinfo.substr(at, end - at);
    at = end + 1;
    constexpr std::string_view kKey = "mnt_id:";
    if (line.substr(0, kKey.size()) != kKey) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    long id = 0;
    if (line.empty()) return std::nullopt;
    for (const char c : line) {
      if (c < '0' || c > '9' || id > 100000000) return std::nullopt;
      id = id * 10 + (c - '0');
    }
    return id;
  }
  return std::nullopt;
}

// One mountinfo line: "36 35 98:0 /root /point opts [optional...] - type source superopts".
// The type of the mount `id`, when the line is that mount's.
inline std::optional<std::string> MountTypeIn(std::string_view line, long id) {
  auto word = [&line]() -> std::string_view {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const std::size_t end = line.find(' ');
    const std::string_view w = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return w;
  };
  const std::string_view first = word();
  if (first.empty() || first.size() > 9) return std::nullopt;
  long n = 0;
  for (const char c : first) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n != id) return std::nullopt;
  // Parent, device, root, mount point, options; then optional fields up to "-".
  for (int i = 0; i < 5; ++i)
    if (word().empty()) return std::nullopt;
  for (std::string_view w = word(); w != "-"; w = word())
    if (w.empty()) return std::nullopt;
  const std::string_view type = word();
  if (type.empty()) return std::nullopt;
  return std::string(type);
}

// Local kernel file systems whose open of an inode in memory cannot wait on
// a daemon, a server, a lower layer or another user. An allow-list: anything
// new is refused until it is known.
inline bool HoldableFileSystem(std::string_view type) {
  constexpr std::string_view kHoldable[] = {
      "ext2",  "ext3",  "ext4", "xfs",   "btrfs", "f2fs",  "jfs",     "nilfs2", "reiserfs", "zfs",
      "tmpfs", "ramfs", "vfat", "msdos", "exfat", "ntfs3", "hfsplus", "udf",    "iso9660",  "squashfs",
  };
  for (const std::string_view t : kHoldable)
    if (type == t) return true;
  return false;
}

// Where the service may fstat a descriptor before refusing it, so that a
// device node or a FIFO is refused as what it is: the holdable file systems
// and the kernel's own device file system.
inline bool InspectableFileSystem(std::string_view type) {
  return HoldableFileSystem(type) || type == "devtmpfs";
}

}  // namespace holdd
