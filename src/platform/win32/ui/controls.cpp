// The native window's controls: the list's path cut to its column.
#include "platform/win32/ui/controls.h"

namespace platform::win32ui {

using win32native::Widen;

// Escapes are kept whole.
std::wstring FitMiddle(const std::string& shown, HDC dc, int width) {
  auto fits = [&](const std::string& text, LONG room) {
    const std::wstring w = Widen(text);
    SIZE size{};
    return ::GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size) && size.cx <= room;
  };
  if (fits(shown, width)) return Widen(shown);
  // The largest count in [0, n] for which `ok` holds, `ok` holding for 0.
  auto largest = [](std::size_t n, auto ok) {
    std::size_t low = 0, high = n;
    while (low < high) {
      const std::size_t mid = low + (high - low + 1) / 2;
      if (ok(mid))
        low = mid;
      else
        high = mid - 1;
    }
    return low;
  };
  const std::size_t n = shown.size();  // at least the characters there are
  const std::size_t tail =
      largest(n, [&](std::size_t t) { return fits(ElideMiddle(shown, 0, t), width * 2 / 3); });
  const std::size_t head =
      largest(n, [&](std::size_t h) { return fits(ElideMiddle(shown, h, tail), width); });
  return Widen(ElideMiddle(shown, head, tail));
}

}  // namespace platform::win32ui
