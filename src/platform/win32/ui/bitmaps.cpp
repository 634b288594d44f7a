// The pictures' pixels into bitmaps: blue, green, red, alpha per pixel, as
// a 32-bit DIB keeps them, rows top to bottom.
#include "platform/win32/ui/bitmaps.h"

#include <cstdint>
#include <vector>

namespace platform::win32ui {

HBITMAP ToBitmap(const pictures::Picture& picture) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = picture.width;
  bi.bmiHeader.biHeight = -picture.height;  // top-down, as the picture runs
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr || bits == nullptr) return bitmap;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (const pictures::Pixel& p : picture.pixels) {
    *out++ = p.b;
    *out++ = p.g;
    *out++ = p.r;
    *out++ = p.a;
  }
  return bitmap;
}

HICON ToIcon(const pictures::Picture& picture) {
  HBITMAP colour = ToBitmap(picture);
  // The mask: one bit a pixel, rows padded to 16 bits, set where it is clear.
  const int stride = ((picture.width + 15) / 16) * 2;
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(stride) * static_cast<std::size_t>(picture.height),
                                 0);
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x)
      if (picture.At(x, y).a < 128)
        bits[static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) +
             static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
  HBITMAP mask = ::CreateBitmap(picture.width, picture.height, 1, 1, bits.data());
  HICON icon = nullptr;
  if (colour != nullptr && mask != nullptr) {
    ICONINFO info{TRUE, 0, 0, mask, colour};
    icon = ::CreateIconIndirect(&info);
  }
  if (colour != nullptr) ::DeleteObject(colour);
  if (mask != nullptr) ::DeleteObject(mask);
  return icon;
}

}  // namespace platform::win32ui
