// Placeholder until the Linux file layer lands: every call fails.
#include "platform/winfile.h"

namespace platform::win32 {
HANDLE CreateFileW(const PathChar*, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) { return INVALID_HANDLE_VALUE; }
HANDLE CreateFileA(const char*, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) { return INVALID_HANDLE_VALUE; }
DWORD GetFileSize(HANDLE, DWORD*) { return INVALID_FILE_SIZE; }
DWORD SetFilePointer(HANDLE, LONG, LONG*, DWORD) { return INVALID_SET_FILE_POINTER; }
// Zeroes the caller's byte count even though the read fails, so a caller that reads it sees no
// data rather than a stale value.
BOOL ReadFile(HANDLE, void*, DWORD, DWORD* read, void*) {
  if (read) *read = 0;
  return 0;
}
BOOL CloseHandle(HANDLE) { return 0; }
BOOL SetFileAttributesW(const PathChar*, DWORD) { return 0; }
BOOL DeleteFileW(const PathChar*) { return 0; }
}  // namespace platform::win32

namespace platform {
// Deletes nothing and reports nothing back.
void DeleteDetectedFile(const DetectedFile&) {}
// Fails every time, writing the reason into `why` only when the caller passes one.
bool StartKernelHolds(std::string* why) {
  if (why) *why = "not built";
  return false;
}
}  // namespace platform
