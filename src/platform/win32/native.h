#pragma once

// Helpers of the Win32 backend: the 32-bit handle the system carries against
// the native one, and UTF-8 against UTF-16. Include after the platform
// headers and before nothing that uses their constant names.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::win32native {

// Kernel handles fit in 32 bits on every Windows (also in a 64-bit process),
// and a negative value sign-extends back to its pseudo handle.
inline ::HANDLE ToNative(std::int32_t h) { return reinterpret_cast<::HANDLE>(static_cast<std::intptr_t>(h)); }
inline std::int32_t FromNative(::HANDLE h) {
  return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(h));
}

// Malformed UTF-8 becomes U+FFFD per bad byte.
std::wstring Widen(std::string_view utf8);
// Lone surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

}  // namespace platform::win32native
