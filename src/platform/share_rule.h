#pragma once

// The Win32 sharing rule, as the process weighs an open against the opens it
// already has of the same file. Linux has no such rule, so its file layer
// keeps it; on Windows the kernel keeps it, and the layer asks it only for a
// file read elsewhere (ahead of its turn).

#include "platform/win32_file_api.h"

namespace platform::win32api {

// Named apart from the system's macros of the same values.
inline constexpr DWORD kGenericExecute = 0x20000000u;
inline constexpr DWORD kGenericAll = 0x10000000u;
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The access classes the rule weighs against the share bits.
inline constexpr DWORD kReadClass = FILE_READ_DATA | FILE_EXECUTE;
inline constexpr DWORD kWriteClass = FILE_WRITE_DATA | FILE_APPEND_DATA;

// Generic rights as the specific rights they grant.
constexpr DWORD Normalise(DWORD access) {
  if (access & (GENERIC_READ | kGenericAll)) access |= FILE_READ_DATA;
  if (access & (GENERIC_WRITE | kGenericAll)) access |= kWriteClass;
  if (access & (kGenericExecute | kGenericAll)) access |= FILE_EXECUTE;
  if (access & kGenericAll) access |= DELETE;
  return access;
}

// Whether an open with (access, share) is refused by one already made with
// (heldAccess, heldShare), or refuses it; accesses normalised.
constexpr bool Conflicts(DWORD heldAccess, DWORD heldShare, DWORD access, DWORD share) {
  const auto denied = [](DWORD acc, DWORD shr) {
    return ((acc & kReadClass) && !(shr & FILE_SHARE_READ)) ||
           ((acc & kWriteClass) && !(shr & FILE_SHARE_WRITE)) ||
           ((acc & DELETE) && !(shr & FILE_SHARE_DELETE));
  };
  return denied(access, heldShare) || denied(heldAccess, share);
}

}  // namespace platform::win32api
