// The pictures are shapes (paths of lines and Bézier curves, ellipses,
// rounded rectangles) filled or stroked with a colour or a gradient, each
// pixel covered by 4 x 4 samples so that their edges are smooth.
#include "platform/pictures.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <utility>

namespace platform::pictures {

namespace {

// 16 samples per pixel, so coverage goes in steps of 1/16.
constexpr int kSamples = 4;  // per pixel and axis
constexpr double kPi = std::numbers::pi;

struct Point {
  double x, y;
};
using Contour = std::vector<Point>;  // closed: its last point joins its first

// Every shape is kept as closed polygons: curves, ellipses and arcs are flattened to straight
// edges as they are added, so the mask code only handles lines.
class Path {
 public:
  Path& MoveTo(double x, double y) {
    contours_.push_back({{x, y}});
    return *this;
  }
  Path& LineTo(double x, double y) {
    contours_.back().push_back({x, y});
    return *this;
  }
  // Samples the Bézier from the contour's last point at t = 1/24 to 1; t = 0 is skipped because
  // that point is already there, and the last step lands on (x, y) exactly.
  Path& CubicTo(double x1, double y1, double x2, double y2, double x, double y) {
    const Point p = contours_.back().back();
    constexpr int kSteps = 24;
    for (int i = 1; i <= kSteps; ++i) {
      const double t = static_cast<double>(i) / kSteps, u = 1 - t;
      contours_.back().push_back({u * u * u * p.x + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x,
                                  u * u * u * p.y + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y});
    }
    return *this;
  }
  // A separate contour of 64 points, starting at the middle of the right side and turning by
  // increasing angle (clockwise on screen, y growing downward).
  Path& Ellipse(double x, double y, double w, double h) {
    constexpr int kSteps = 64;
    Contour c;
    for (int i = 0; i < kSteps; ++i) {
      const double a = 2 * kPi * i / kSteps;
      c.push_back({x + w / 2 + w / 2 * std::cos(a), y + h / 2 + h / 2 * std::sin(a)});
    }
    contours_.push_back(std::move(c));
    return *this;
  }
  // Four quarter arcs of 9 points each, clockwise from the top-right corner; the straight sides
  // are the edges between one arc's end and the next arc's start, the top one the closing edge.
  Path& RoundedRect(double x, double y, double w, double h, double r) {
    constexpr int kSteps = 8;
    Contour c;
    const auto arc = [&](double cx, double cy, double from) {
      for (int i = 0; i <= kSteps; ++i) {
        const double a = from + kPi / 2 * i / kSteps;
        c.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
      }
    };
    arc(x + w - r, y + r, -kPi / 2);
    arc(x + w - r, y + h - r, 0);
    arc(x + r, y + h - r, kPi / 2);
    arc(x + r, y + r, kPi);
    contours_.push_back(std::move(c));
    return *this;
  }
  Path& Rect(double x, double y, double w, double h) {
    return MoveTo(x, y).LineTo(x + w, y).LineTo(x + w, y + h).LineTo(x, y + h);
  }
  Path Transformed(double scale, double dx = 0, double dy = 0) const {
    Path out = *this;
    for (Contour& c : out.contours_)
      for (Point& p : c) p = {p.x * scale + dx, p.y * scale + dy};
    return out;
  }
  // Every edge, the closing ones too.
  template <class F>
  void ForEachEdge(F&& f) const {
    // Each point joins the next and the last wraps to the first, so a closing edge never has to be
    // written.
    for (const Contour& c : contours_)
      for (std::size_t i = 0; i < c.size(); ++i) f(c[i], c[(i + 1) % c.size()]);
  }

 private:
  std::vector<Contour> contours_;
};

// Which samples of a picture's area a shape covers.
class Mask {
 public:
  Mask(int width, int height)
      : w_(width * kSamples),
        h_(height * kSamples),
        bits_(static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_), 0) {}

  // The inside of `path` by the non-zero rule.
  static Mask Fill(int width, int height, const Path& path) {
    Mask m(width, height);
    std::vector<std::pair<double, int>> crossings;
    for (int sy = 0; sy < m.h_; ++sy) {
      const double y = (sy + 0.5) / kSamples;
      crossings.clear();
      path.ForEachEdge([&](const Point& a, const Point& b) {
        // Half-open in y: a horizontal edge crosses nothing, and a vertex shared by two edges
        // counts once. Downward edges add 1 to the winding, upward ones subtract 1.
        if ((a.y <= y && y < b.y) || (b.y <= y && y < a.y))
          crossings.emplace_back(a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y), b.y > a.y ? 1 : -1);
      });
      std::sort(crossings.begin(), crossings.end());
      int winding = 0;
      // Between each crossing and the next, samples are inside where the winding after the left
      // crossing is not zero.
      for (std::size_t i = 0; i + 1 < crossings.size(); ++i) {
        winding += crossings[i].second;
        if (winding == 0) continue;
        // The first sample whose centre is at or right of the crossing: a crossing at x = 2.3
        // gives ceil(8.7) = 9, centre 2.375. Both ends are clamped to the mask.
        const int from = std::max(0, static_cast<int>(std::ceil(crossings[i].first * kSamples - 0.5)));
        const int to = std::min(m.w_, static_cast<int>(std::ceil(crossings[i + 1].first * kSamples - 0.5)));
        for (int sx = from; sx < to; ++sx) m.Set(sx, sy);
      }
    }
    return m;
  }

  // Within half `width` of `path`'s outline.
  static Mask Stroke(int width, int height, const Path& path, double penWidth) {
    // A sample is set when its centre lies within half the pen width of any edge; each edge tests
    // only the samples in its box widened by that half.
    Mask m(width, height);
    const double half = penWidth / 2;
    path.ForEachEdge([&](const Point& a, const Point& b) {
      const int x0 = std::max(0, static_cast<int>(std::floor((std::min(a.x, b.x) - half) * kSamples)));
      const int x1 = std::min(m.w_ - 1, static_cast<int>(std::ceil((std::max(a.x, b.x) + half) * kSamples)));
      const int y0 = std::max(0, static_cast<int>(std::floor((std::min(a.y, b.y) - half) * kSamples)));
      const int y1 = std::min(m.h_ - 1, static_cast<int>(std::ceil((std::max(a.y, b.y) + half) * kSamples)));
      const double dx = b.x - a.x, dy = b.y - a.y, length2 = dx * dx + dy * dy;
      for (int sy = y0; sy <= y1; ++sy)
        for (int sx = x0; sx <= x1; ++sx) {
          const double px = (sx + 0.5) / kSamples, py = (sy + 0.5) / kSamples;
          // The nearest point of the edge, by projecting the centre onto it and clamping to its
          // ends; a zero-length edge uses its start.
          const double t =
              length2 > 0 ? std::clamp(((px - a.x) * dx + (py - a.y) * dy) / length2, 0.0, 1.0) : 0.0;
          const double ex = a.x + t * dx - px, ey = a.y + t * dy - py;
          if (ex * ex + ey * ey <= half * half) m.Set(sx, sy);
        }
    });
    return m;
  }

  // The share of pixel (x, y) covered, 0 to 1.
  double Coverage(int x, int y) const {
    int n = 0;
    for (int j = 0; j < kSamples; ++j)
      for (int i = 0; i < kSamples; ++i) n += bits_[Index(x * kSamples + i, y * kSamples + j)];
    return static_cast<double>(n) / (kSamples * kSamples);
  }

 private:
  std::size_t Index(int sx, int sy) const {
    return static_cast<std::size_t>(sy) * static_cast<std::size_t>(w_) + static_cast<std::size_t>(sx);
  }
  void Set(int sx, int sy) { bits_[Index(sx, sy)] = 1; }

  int w_, h_;
  std::vector<std::uint8_t> bits_;
};

// The colour laid at a pixel's centre.
using Paint = std::function<Pixel(double x, double y)>;

std::uint8_t Channel(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Source over, `alpha` the source's share.
void Blend(Pixel& under, const Pixel& over, double alpha) {
  // `below` is what shows through of the pixel under and `out` the resulting alpha. Half alpha
  // over an opaque pixel gives an opaque pixel halfway between; over a clear pixel, the source's
  // colour at alpha `alpha`.
  const double below = under.a / 255.0 * (1 - alpha);
  const double out = alpha + below;
  if (out <= 0) {
    under = {};
    return;
  }
  const auto mix = [&](std::uint8_t o, std::uint8_t u) { return Channel((o * alpha + u * below) / out); };
  under = {mix(over.r, under.r), mix(over.g, under.g), mix(over.b, under.b), Channel(out * 255)};
}

void Draw(Picture& picture, const Mask& mask, const Paint& paint) {
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      const double covered = mask.Coverage(x, y);
      if (covered == 0) continue;
      const Pixel colour = paint(x + 0.5, y + 0.5);
      // The paint's own alpha scaled by coverage, so an edge pixel half covered by an opaque paint
      // blends at 0.5; later draws go over earlier ones.
      Blend(picture.At(x, y), colour, colour.a / 255.0 * covered);
    }
}

Pixel Opaque(Rgb c) { return {c.r, c.g, c.b, 255}; }

Paint Solid(Pixel c) {
  return [c](double, double) { return c; };
}

struct Stop {
  double at;
  Pixel colour;
};

// Stops must rise in `at`. Outside them the end stop's colour holds; between, each channel is
// linear: t = 0.3 between the banner's stops at 0 and 0.6 gives f = 0.5 and red 38 + (18 - 38) *
// 0.5 = 28.
Pixel Between(const std::vector<Stop>& stops, double t) {
  if (t <= stops.front().at) return stops.front().colour;
  for (std::size_t i = 1; i < stops.size(); ++i) {
    if (t > stops[i].at) continue;
    const Stop &a = stops[i - 1], &b = stops[i];
    const double f = (t - a.at) / (b.at - a.at);
    const auto mix = [f](std::uint8_t x, std::uint8_t y) { return Channel(x + (y - x) * f); };
    return {mix(a.colour.r, b.colour.r), mix(a.colour.g, b.colour.g), mix(a.colour.b, b.colour.b),
            mix(a.colour.a, b.colour.a)};
  }
  return stops.back().colour;
}

// From top to bottom, `y0` to `y1`.
Paint Vertical(double y0, double y1, std::vector<Stop> stops) {
  return [=](double, double y) { return Between(stops, (y - y0) / (y1 - y0)); };
}

// Out from (cx, cy) to `radius`.
Paint Radial(double cx, double cy, double radius, std::vector<Stop> stops) {
  return [=](double x, double y) { return Between(stops, std::hypot(x - cx, y - cy) / radius); };
}

constexpr Pixel kWhite{255, 255, 255, 255};
constexpr Rgb kBlueTop{40, 110, 210}, kBlueBottom{10, 50, 130};

}  // namespace

Picture Shield(int size, Rgb top, Rgb bottom) {
  Picture picture(size, size, {});
  const double k = size / 48.0;  // drawn on a 48-unit square
  Path shield;
  shield.MoveTo(24, 2)
      .CubicTo(32, 7, 38, 8, 44, 8)
      .CubicTo(44, 28, 36, 40, 24, 46)
      .CubicTo(12, 40, 4, 28, 4, 8)
      .CubicTo(10, 8, 16, 7, 24, 2);
  const Path scaled = shield.Transformed(k);
  // Order matters: the gradient fill first, then the white outline over its edge, then the mark on
  // top.
  Draw(picture, Mask::Fill(size, size, scaled), Vertical(0, 48 * k, {{0, Opaque(top)}, {1, Opaque(bottom)}}));
  Draw(picture, Mask::Stroke(size, size, scaled, 2.5 * k), Solid(kWhite));
  Path mark;
  // The bar and dot of the mark, both 7 units wide and centred on x = 24, the shield's axis.
  mark.RoundedRect(20.5, 11, 7, 19, 3).Ellipse(20.5, 33, 7, 7);
  Draw(picture, Mask::Fill(size, size, mark.Transformed(k)), Solid(kWhite));
  return picture;
}

Picture WindowIcon() {
  Picture icon(32, 32, kWhite);  // 24 bits: no alpha to carry
  Compose(icon, Shield(32, kBlueTop, kBlueBottom), 0, 0);
  return icon;
}

Picture Emblem(int size) { return Shield(size, {235, 70, 50}, {150, 10, 10}); }

Picture DesktopIcon(int size) { return Shield(size, kBlueTop, kBlueBottom); }

Picture Banner() {
  constexpr int w = 557, h = 93;
  Picture picture(w, h, kWhite);
  Path band;
  // The top edge and right side down to y = 57, then two curves back to the left edge at y = 91;
  // the closing edge runs up the left side, so the area under the curve stays white.
  band.MoveTo(0, 0)
      .LineTo(w, 0)
      .LineTo(w, 57)
      .CubicTo(430, 57, 330, 58, 250, 62)
      .CubicTo(150, 67, 60, 78, 0, 91);
  const Mask inside = Mask::Fill(w, h, band);
  Draw(
      picture, inside,
      Vertical(0, h,
               {{0, Pixel{38, 96, 184, 255}}, {0.6, Pixel{18, 62, 140, 255}}, {1, Pixel{10, 40, 104, 255}}}));
  // A soft light in the upper left behind the emblem.
  Draw(picture, inside, Radial(40, 30, 150, {{0, Pixel{255, 255, 255, 60}}, {1, Pixel{255, 255, 255, 0}}}));
  // Strokes the band's whole outline shifted down by 1.5 so the pale line sits just below the
  // curved edge; its top edge, at y = 1.5, is covered by the opaque strip drawn next.
  Draw(picture, Mask::Stroke(w, h, band.Transformed(1, 0, 1.5), 1.5), Solid({150, 180, 225, 255}));
  Path strip;
  strip.Rect(0, 0, w, 6);
  Draw(picture, Mask::Fill(w, h, strip),
       Vertical(0, 6, {{0, Pixel{214, 214, 214, 255}}, {1, Pixel{168, 168, 168, 255}}}));
  return picture;
}

Picture RowImage() {
  Picture picture(17, 17, kWhite);
  Path disc;
  // The disc is centred at 8.5, the middle of the 17 pixels, with 1.5 pixels on each side for its
  // outline; the radial light starts up and left of the centre.
  disc.Ellipse(1.5, 1.5, 14, 14);
  Draw(picture, Mask::Fill(17, 17, disc),
       Radial(6.5, 6.5, 9, {{0, Pixel{255, 110, 100, 255}}, {1, Pixel{190, 10, 10, 255}}}));
  Draw(picture, Mask::Stroke(17, 17, disc, 1), Solid({130, 0, 0, 255}));
  return picture;
}

Picture Blank() { return Picture(1, 4, kWhite); }

// Pixels of `over` that fall outside `under` are skipped; a clear pixel of `over` leaves an opaque
// pixel under it unchanged.
void Compose(Picture& under, const Picture& over, int x, int y) {
  for (int j = 0; j < over.height; ++j)
    for (int i = 0; i < over.width; ++i) {
      const int ux = x + i, uy = y + j;
      if (ux < 0 || uy < 0 || ux >= under.width || uy >= under.height) continue;
      const Pixel& p = over.At(i, j);
      Blend(under.At(ux, uy), p, p.a / 255.0);
    }
}

}  // namespace platform::pictures
