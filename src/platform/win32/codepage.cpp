#include "platform/codepage.h"

#include "platform/win32/native.h"

namespace platform {

std::string AnsiToUtf8(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return native::Narrow(wide);
}

std::string Utf8ToAnsi(std::string_view text) {
  const std::wstring wide = native::Widen(text);
  if (wide.empty()) return {};
  // The system's default character ("?") stands in for what the code page lacks.
  const int n = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string PathToDisplay(const std::filesystem::path& path) { return native::Narrow(path.native()); }

}  // namespace platform
