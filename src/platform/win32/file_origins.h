#pragma once

// What the Windows file layer keeps of its own opens, shared by the Win32
// names (win32_file_api.cpp) and the layer's own opens (file_open.cpp).

// clang-format off
#include "platform/win32/native.h"
// clang-format on

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/file_open.h"

namespace platform::win32native {

// Where each handle opened through a walk's folder was opened.
struct Origin {
  FileIdentity folder;
  std::wstring top;
};
// An open of the process's own that shares less than everything (a hold):
// what a file read elsewhere is weighed against at its turn.
struct Restriction {
  FileIdentity file;
  win32api::DWORD access = 0;  // normalised
  win32api::DWORD share = 0;
};
struct Origins {
  std::mutex mutex;
  std::map<std::int32_t, Origin> byHandle;
  std::map<std::int32_t, Restriction> restricting;
};

Origins& origins();

// Gives the handle as the system carries it, kept among the restrictions
// where it shares less than everything.
std::int32_t Opened(HANDLE h, DWORD access, DWORD share, const FileIdentity* known = nullptr);

// A file the walk listed, or one that must be a given file: only a plain
// disk file of that identity is opened, never what a reparse point leads to.
std::int32_t CreateFileAt(const FileAt& at, const wchar_t* name, DWORD access, DWORD share);

}  // namespace platform::win32native
