// Writes the alert window's pictures, drawn by the portable generator
// (platform/pictures.h) that the Win32 window draws from too, in the file kinds the
// window's layout names: icons with BMP images inside, plain 24-bit bitmaps
// and a JPEG banner; also the desktop's application icon as PNG files at the
// icon theme's sizes (velmorix-SIZE.png). Usage: velmorix-make-images OUTPUT-FOLDER
#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/pictures.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low 16 bits little-endian, low byte first: 0x1234 becomes 0x34 then 0x12, as the BMP
// and ICO formats store every number.
void Put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Four bytes as two 16-bit halves, low half first, so 40 becomes 28 00 00 00.
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// The bytes of one pixel row, rounded up to a multiple of four: 48 pixels at 24 bits is (1152 +
// 31) / 32 * 4 = 144, and 16 pixels at 1 bit is 4.
int Stride(int width, int bits) { return ((width * bits + 31) / 32) * 4; }

// The 40-byte BITMAPINFOHEADER: its own size, width, height, one plane, bits per pixel,
// compression, pixel byte count, then four zeros for the resolutions and the colour counts.
void PutInfoHeader(Bytes& b, int width, int height, int bits, std::uint32_t imageBytes) {
  Put32(b, 40);
  Put32(b, static_cast<std::uint32_t>(width));
  Put32(b, static_cast<std::uint32_t>(height));
  Put16(b, 1);
  Put16(b, static_cast<unsigned>(bits));
  Put32(b, 0);  // no compression
  Put32(b, imageBytes);
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 0);
}

// Rows bottom-up, blue-green-red, padded to four bytes.
void PutPixels24(Bytes& b, const QImage& image) {
  // Padding that ends each row on a four-byte boundary: a 5-pixel row has 15 bytes of colour, a
  // stride of 16, so a pad of 1.
  const int pad = Stride(image.width(), 24) - image.width() * 3;
  for (int y = image.height() - 1; y >= 0; --y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      b.push_back(static_cast<std::uint8_t>(qBlue(p)));
      b.push_back(static_cast<std::uint8_t>(qGreen(p)));
      b.push_back(static_cast<std::uint8_t>(qRed(p)));
    }
    b.insert(b.end(), static_cast<std::size_t>(pad), 0);
  }
}

// The icon's transparency mask: one bit per pixel, set where it is clear.
void PutAndMask(Bytes& b, const QImage& image) {
  // One bit per pixel, rows padded to four bytes: a 48-pixel row takes 8 bytes, of which 6 are
  // used.
  const int stride = Stride(image.width(), 1);
  for (int y = image.height() - 1; y >= 0; --y) {
    Bytes row(static_cast<std::size_t>(stride), 0);
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(image.pixel(x, y)) < 128)
        row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    b.insert(b.end(), row.begin(), row.end());
  }
}

// One image inside an icon file: header (double height), colours, mask.
Bytes IconImage(const QImage& source, int bits) {
  // Converted so that pixel() carries alpha whatever the source format was.
  const QImage image = source.convertToFormat(QImage::Format_ARGB32);
  const int w = image.width(), h = image.height();
  Bytes b;
  // Colour rows plus mask rows; the palette is not counted. At 32 bits and 48 pixels: (192 + 8) *
  // 48 = 9600.
  const std::uint32_t pixelBytes = static_cast<std::uint32_t>((Stride(w, bits) + Stride(w, 1)) * h);
  // The height is doubled because an icon image holds the colour rows and the mask rows one above
  // the other.
  PutInfoHeader(b, w, h * 2, bits, pixelBytes);
  if (bits == 24) {
    PutPixels24(b, image);
  } else if (bits == 32) {
    // Four bytes per pixel keep every row on a four-byte boundary, so no padding is added here.
    for (int y = h - 1; y >= 0; --y)
      for (int x = 0; x < w; ++x) {
        const QRgb p = image.pixel(x, y);
        for (int c : {qBlue(p), qGreen(p), qRed(p), qAlpha(p)}) b.push_back(static_cast<std::uint8_t>(c));
      }
  } else {  // 8 bits: a palette of 256 colours, unused ones black
    // Clear pixels are laid on white before indexing, so they take no palette entry of their own;
    // the mask still marks them clear.
    QImage opaque(image.size(), QImage::Format_RGB32);
    opaque.fill(Qt::white);
    QPainter(&opaque).drawImage(0, 0, image);
    const QImage indexed =
        opaque.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
    QList<QRgb> colours = indexed.colorTable();
    // The palette is always 256 entries (1024 bytes), which matches the header's colour count of
    // zero.
    colours.resize(256, qRgb(0, 0, 0));
    for (QRgb c : colours)
      for (int v : {qBlue(c), qGreen(c), qRed(c), 0}) b.push_back(static_cast<std::uint8_t>(v));
    const int pad = Stride(w, 8) - w;
    for (int y = h - 1; y >= 0; --y) {
      for (int x = 0; x < w; ++x) b.push_back(static_cast<std::uint8_t>(indexed.pixelIndex(x, y)));
      b.insert(b.end(), static_cast<std::size_t>(pad), 0);
    }
  }
  // The mask follows every depth, 32 bits included.
  PutAndMask(b, image);
  return b;
}

// The ICONDIR header (reserved 0, type 1 for an icon, image count), a 16-byte entry per image,
// then the images in the same order. The bodies are built first so that each entry can hold its
// size and offset.
Bytes IconFile(const std::vector<std::pair<QImage, int>>& images) {
  Bytes b;
  Put16(b, 0);
  Put16(b, 1);
  Put16(b, static_cast<unsigned>(images.size()));
  std::vector<Bytes> bodies;
  bodies.reserve(images.size());
  for (const auto& [image, bits] : images) bodies.push_back(IconImage(image, bits));
  // The first image starts right after the directory: for the six emblem images, 6 + 16 * 6 = 102.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const QImage& image = images[i].first;
    // A side of 256 or more is stored as 0.
    b.push_back(static_cast<std::uint8_t>(image.width() >= 256 ? 0 : image.width()));
    b.push_back(static_cast<std::uint8_t>(image.height() >= 256 ? 0 : image.height()));
    b.push_back(0);  // colour count: 0 for 256 and more
    b.push_back(0);
    // One plane, and the bit depth the image was encoded with.
    Put16(b, 1);
    Put16(b, static_cast<unsigned>(images[i].second));
    Put32(b, static_cast<std::uint32_t>(bodies[i].size()));
    Put32(b, offset);
    offset += static_cast<std::uint32_t>(bodies[i].size());
  }
  for (const Bytes& body : bodies) b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A 14-byte file header plus the 40-byte info header, so the pixels start at 54 and the file is 54
// + pixelBytes long.
Bytes BitmapFile(const QImage& image) {
  const std::uint32_t pixelBytes = static_cast<std::uint32_t>(Stride(image.width(), 24) * image.height());
  Bytes b;
  b.push_back('B');
  b.push_back('M');
  Put32(b, 54 + pixelBytes);
  Put32(b, 0);
  Put32(b, 54);
  PutInfoHeader(b, image.width(), image.height(), 24, pixelBytes);
  PutPixels24(b, image);
  return b;
}

// True only when the file opened, was emptied and took every byte.
bool Save(const QString& path, const Bytes& bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) ==
         static_cast<qint64>(bytes.size());
}

// A picture of the portable generator as Qt carries it.
QImage ToImage(const platform::pictures::Picture& picture) {
  // Copied pixel by pixel into ARGB32, keeping each pixel's alpha.
  QImage image(picture.width, picture.height, QImage::Format_ARGB32);
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      const platform::pictures::Pixel& p = picture.At(x, y);
      image.setPixel(x, y, qRgba(p.r, p.g, p.b, p.a));
    }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // for the image format plugins
  // The exit status is 2 for wrong usage, 1 when any file failed, and 0 otherwise.
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmorix-make-images OUTPUT-FOLDER\n");
    return 2;
  }
  namespace pictures = platform::pictures;
  // The folder is given without a trailing slash, so one is added here.
  const QString out = QString::fromLocal8Bit(argv[1]) + '/';
  // One 24-bit image: it has no alpha channel, so only its mask makes pixels clear.
  bool ok = Save(out + "form1.ico", IconFile({{ToImage(pictures::WindowIcon()), 24}}));

  std::vector<std::pair<QImage, int>> emblem;
  // Six images: 8-bit at 48, 32 and 16 pixels, then 32-bit at the same sizes; the directory keeps
  // that order.
  for (int bits : {8, 32})
    for (int size : {48, 32, 16}) emblem.emplace_back(ToImage(pictures::Emblem(size)), bits);
  // Save comes before && ok, so each file is still written after an earlier failure.
  ok = Save(out + "image1.ico", IconFile(emblem)) && ok;

  ok = Save(out + "row.bmp", BitmapFile(ToImage(pictures::RowImage()))) && ok;
  ok = Save(out + "picture.bmp", BitmapFile(ToImage(pictures::Blank()))) && ok;

  // The desktop icon: the window icon's blue shield, on a clear ground.
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const QString name = out + QStringLiteral("velmorix-%1.png").arg(size);
    // PNG keeps the alpha channel, so the clear ground stays clear.
    if (!ToImage(pictures::DesktopIcon(size)).save(name, "png")) {
      std::fprintf(stderr, "velmorix-make-images: cannot write %s\n", qPrintable(name));
      ok = false;
    }
  }

  QImageWriter banner(out + "banner.jpg", "jpeg");
  // JPEG quality on Qt's 0 to 100 scale.
  banner.setQuality(88);
  if (!banner.write(ToImage(pictures::Banner()))) {
    std::fprintf(stderr, "velmorix-make-images: banner: %s\n", qPrintable(banner.errorString()));
    ok = false;
  }
  return ok ? 0 : 1;
}
