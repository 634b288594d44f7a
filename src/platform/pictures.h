#pragma once

// The alert window's pictures drawn as pixels by plain code: the Qt window
// takes them as its resources (written out at build time), the Win32 window
// as bitmaps it makes at run time, so that both show the same emblem, icon,
// banner and row image.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::pictures {

// Straight (not premultiplied) alpha.
struct Pixel {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

struct Picture {
  Picture() = default;
  Picture(int w, int h, Pixel fill)
      : width(w), height(h), pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), fill) {}
  Pixel& At(int x, int y) { return pixels[Index(x, y)]; }
  const Pixel& At(int x, int y) const { return pixels[Index(x, y)]; }
  std::size_t Index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
  }
  int width = 0, height = 0;
  std::vector<Pixel> pixels;  // rows top to bottom
};

struct Rgb {
  std::uint8_t r, g, b;
};

// A shield with an exclamation mark on a clear ground, `size` pixels square.
Picture Shield(int size, Rgb top, Rgb bottom);
// The window's icon: the blue shield on white, 32 by 32.
Picture WindowIcon();
// Image1's emblem: the red shield on a clear ground.
Picture Emblem(int size);
// The desktop's application icon: the blue shield on a clear ground.
Picture DesktopIcon(int size);
// Image2: a grey strip on top, a blue band, white below a curved edge,
// 557 by 93, so that white captions stand on blue and the dark one on white.
Picture Banner();
// The list's row image: a red disc on white, 17 by 17.
Picture RowImage();
// The form's own picture: 1 by 4, white.
Picture Blank();

// `over` laid onto `under` with its top-left at (x, y), by its alpha.
void Compose(Picture& under, const Picture& over, int x, int y);

}  // namespace platform::pictures
