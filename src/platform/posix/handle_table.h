#pragma once

// The emulated Win32 file layer's handle table: every handle the process has
// open, each with its access and share mode, so that an open is weighed by
// the Win32 sharing rule against the opens of the same (device, inode).

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/file_open.h"
#include "platform/posix/unique_fd.h"
#include "platform/win32_file_api.h"

namespace platform::win32api {

struct Entry {
  posix::UniqueFd fd;
  DWORD access = 0;  // normalised
  DWORD share = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t offset = 0;
  std::int64_t sizeAtOpen = 0;  // what the open's own fstat saw
  FileIdentity folderIdentity;  // of the walk's folder it was opened in
  std::shared_ptr<const std::string> top;
  bool holdAsked = false;  // RequestKernelHold took this handle
};

struct Table {
  std::mutex mutex;
  std::map<HANDLE, Entry> entries;
  HANDLE next = 4;
};

// The process's one table.
Table& table();

bool SameFile(const Entry& e, dev_t dev, ino_t ino);
// Whether a handle of the file refuses other readers.
bool HoldsNoRead(const Entry& e);
// Whether every handle of the file shares delete. Under the table's lock.
bool DeleteShared(Table& t, dev_t dev, ino_t ino);

// CreateFileW's open, under the constraints of `at`: the file opened, weighed
// against the table and entered in it; INVALID_HANDLE_VALUE where refused.
HANDLE Open(const char* name, DWORD desiredAccess, DWORD shareMode, DWORD disposition, const FileAt& at);

}  // namespace platform::win32api
