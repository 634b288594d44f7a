#pragma once

// The file layer's own additions to the Win32 file functions: opens that
// must find one particular file, and what the layer knows of a handle.

#include <cstdint>

#include "platform/file_identity.h"
#include "platform/filesystem.h"
#include "platform/win32_file_api.h"

namespace platform {

// Where an open must find its file. `folder`: the listed folder the file
// lies directly in; the file is opened through the folder's own handle, so
// no link swapped into its path since the listing is followed, and only a
// regular file is opened. `identity`: only the file of this identity is
// opened; any other is refused before it could be held. Either may be null.
struct FileAt {
  const Folder* folder = nullptr;
  const FileIdentity* identity = nullptr;
};

// CreateFileW for an existing file, under the constraints of `at`. The last
// name of `path` is the name looked up in `at.folder`; where the folder has
// no handle of its own, the path is opened as CreateFileW would.
win32api::HANDLE OpenFileAt(const FileAt& at, const win32api::PathChar* path, win32api::DWORD desiredAccess,
                            win32api::DWORD shareMode);

// What the file layer knows of the file an open handle is on: its identity
// and, where it was opened through a folder of a walk, that folder's
// identity and the walk's top folder (the path is left empty).
DetectedFile IdentifyHandle(win32api::HANDLE h);

// The same into `out`, for a reader that opens file after file: the path is
// left as it is and the top is written only where it differs, so that one
// `out` kept across a walk copies nothing per file. Gives the file's length
// as the open measured it (as it is now where the system keeps no such
// figure), so that measuring costs no second look; -1 for a handle the layer
// does not know, `out` then cleared but for its path.
std::int64_t DescribeHandle(win32api::HANDLE h, DetectedFile& out);

// Whether the process's own handles would let a file of this identity be
// opened with `access` and `share` now: the sharing rule of an open, for a
// file read elsewhere (by the readers, ahead of its turn). False where the
// layer cannot tell.
bool OpenAdmitted(const FileIdentity& file, win32api::DWORD access, win32api::DWORD share);

}  // namespace platform
