// The window's pictures from the portable generator: their sizes, and the
// colours a user sees where, as both windows show them.
#include "platform/pictures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using platform::pictures::Picture;
using platform::pictures::Pixel;

// The colour tests take ranges rather than exact values, so shading in the generator may vary;
// every test except Clear also requires full opacity, and Clear looks only at alpha.
bool White(const Pixel& p) { return p.r > 240 && p.g > 240 && p.b > 240 && p.a == 255; }
bool Clear(const Pixel& p) { return p.a == 0; }
bool Blue(const Pixel& p) { return p.b > 100 && p.b > p.r + 40 && p.a == 255; }
bool Red(const Pixel& p) { return p.r > 120 && p.r > p.g + 60 && p.a == 255; }
bool Grey(const Pixel& p) { return p.r > 150 && p.r == p.g && p.g == p.b && p.a == 255; }

// Each case draws one picture, checks its size, then tests one pixel a user sees; e.g. Banner must
// be 557x93, grey at (300, 2) and blue at (300, 30).
TEST(Pictures, SizesAndColoursWhereTheyShow) {
  const struct {
    const char* name;
    // A std::function, so lambdas can pass the size that Emblem and DesktopIcon take.
    std::function<Picture()> draw;
    int width, height;
    int x, y;
    bool (*is)(const Pixel&);
  } cases[] = {
      {"banner's grey strip", platform::pictures::Banner, 557, 93, 300, 2, Grey},
      {"banner's blue band", platform::pictures::Banner, 557, 93, 300, 30, Blue},
      {"banner white below its edge", platform::pictures::Banner, 557, 93, 500, 85, White},
      {"banner's band reaching down on the left", platform::pictures::Banner, 557, 93, 5, 80, Blue},
      {"emblem's red shield", [] { return platform::pictures::Emblem(48); }, 48, 48, 12, 20, Red},
      {"emblem's white mark", [] { return platform::pictures::Emblem(48); }, 48, 48, 24, 20, White},
      {"emblem clear in its corner", [] { return platform::pictures::Emblem(48); }, 48, 48, 1, 46, Clear},
      {"small emblem's red shield", [] { return platform::pictures::Emblem(16); }, 16, 16, 4, 7, Red},
      {"window icon's blue shield", platform::pictures::WindowIcon, 32, 32, 8, 13, Blue},
      {"window icon white in its corner", platform::pictures::WindowIcon, 32, 32, 0, 31, White},
      {"desktop icon clear in its corner", [] { return platform::pictures::DesktopIcon(256); }, 256, 256, 2,
       253, Clear},
      {"row image's red disc", platform::pictures::RowImage, 17, 17, 8, 8, Red},
      {"row image white in its corner", platform::pictures::RowImage, 17, 17, 0, 0, White},
      {"the form's picture", platform::pictures::Blank, 1, 4, 0, 3, White},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture p = c.draw();
    ASSERT_EQ(p.width, c.width);
    ASSERT_EQ(p.height, c.height);
    // ASSERT ends the whole test on a wrong size or pixel count, before At could read past the
    // pixels.
    ASSERT_EQ(p.pixels.size(), static_cast<std::size_t>(c.width * c.height));
    const Pixel& at = p.At(c.x, c.y);
    EXPECT_TRUE(c.is(at)) << "(" << int{at.r} << ", " << int{at.g} << ", " << int{at.b} << ", " << int{at.a}
                          << ")";
  }
}

// Laying a picture on another blends by its alpha and stays inside.
TEST(Pictures, ComposeBlendsByAlphaAndClipsAtTheEdge) {
  // An opaque blue 4x4 under an opaque red 2x2 whose (1, 1) is fully clear and whose (1, 0) has
  // alpha 128.
  Picture under(4, 4, Pixel{0, 0, 255, 255});
  Picture over(2, 2, Pixel{255, 0, 0, 255});
  over.At(1, 1) = Pixel{255, 0, 0, 0};
  over.At(1, 0) = Pixel{255, 0, 0, 128};
  // Placed at (3, 3), over's other three pixels fall outside the 4x4 picture and must be clipped.
  platform::pictures::Compose(under, over, 3, 3);  // only (0, 0) of it lands
  EXPECT_EQ(under.At(3, 3).r, 255);
  EXPECT_EQ(under.At(3, 3).b, 0);
  platform::pictures::Compose(under, over, 0, 0);
  EXPECT_EQ(under.At(0, 0).r, 255);
  EXPECT_EQ(under.At(1, 1).b, 255) << "a clear pixel leaves what is below";
  // Alpha 128 of 255 gives red about 255*128/255 = 128 and blue about 255*127/255 = 127, and the
  // result stays opaque.
  EXPECT_NEAR(under.At(1, 0).r, 128, 2) << "half over half";
  EXPECT_NEAR(under.At(1, 0).b, 127, 2);
  EXPECT_EQ(under.At(1, 0).a, 255);
}

}  // namespace
