#pragma once

// The Win32 file functions the containment code calls, by their Win32 names
// and with their Win32 argument meanings. On Windows they forward to the real
// functions; on Linux they are our own layer (share table, kernel holds).

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/window.h"

namespace platform::win32 {

// A Win32 handle as the system carries it: a 32-bit signed integer.
using HANDLE = std::int32_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::int32_t;
// The native path character: wchar_t on Windows, char (bytes) on Linux.
using PathChar = std::filesystem::path::value_type;

inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

// Access rights
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
inline constexpr DWORD FILE_EXECUTE = 0x0020;
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;

// Share modes
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Creation dispositions
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_BEGIN = 0;

HANDLE CreateFileW(const PathChar* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile);
HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile);
DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh);
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              void* lpOverlapped);
BOOL CloseHandle(HANDLE hObject);
BOOL SetFileAttributesW(const PathChar* lpFileName, DWORD dwFileAttributes);
BOOL DeleteFileW(const PathChar* lpFileName);

}  // namespace platform::win32

namespace platform {

// What the file layer knows of the file an open handle is on: its identity
// and, where it was opened through a folder of a walk, that folder's
// identity and the walk's top folder (the path is left empty).
DetectedFile IdentifyHandle(win32::HANDLE h);

// The same into `out`, for a reader that opens file after file: the path is
// left as it is and the top is written only where it differs, so that one
// `out` kept across a walk copies nothing per file. Gives the file's length
// as the open measured it (as it is now where the system keeps no such
// figure), so that measuring costs no second look; -1 for a handle the layer
// does not know, `out` then cleared but for its path.
std::int64_t DescribeHandle(win32::HANDLE h, DetectedFile& out);

// Whether the process's own handles would let a file of this identity be
// opened with `access` and `share` now: the sharing rule of an open, for a
// file read elsewhere (by the readers, ahead of its turn). False where the
// layer cannot tell.
bool OpenAdmitted(const FileIdentity& file, win32::DWORD access, win32::DWORD share);

// While one lives, opens of the file layer admit only the file of this
// identity; any other is refused before it could be held.
class RequireIdentity {
 public:
  explicit RequireIdentity(const FileIdentity& identity);
  ~RequireIdentity();
  RequireIdentity(const RequireIdentity&) = delete;
  RequireIdentity& operator=(const RequireIdentity&) = delete;

 private:
  const FileIdentity* before_;
  FileIdentity identity_;
};
// The identity the file layer's opens must have now; nullptr for any.
const FileIdentity* RequiredIdentity();

// Deletes the detected file only while its folder is the folder it was
// detected in and its name there is still the file of that identity. Links
// on the way are followed only up to the walk's top folder, as the scan
// followed them; clears the attributes that would stop the delete first.
// Reports nothing.
void DeleteDetectedFile(const DetectedFile& file);

// Starts the holds against other programs: on Linux by connecting to the
// hold service. Gives false (and the layer holds inside the process only)
// where they are not to be had; `why` then says what is missing.
bool StartKernelHolds(std::string* why);

}  // namespace platform
