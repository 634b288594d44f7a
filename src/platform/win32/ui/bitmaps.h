#pragma once

// The portable generator's pictures (platform/pictures.h) as GDI objects.

// clang-format off
#include "platform/win32/native.h"
// clang-format on

#include "platform/pictures.h"

namespace platform::win32ui {

// A 32-bit top-down DIB section of the picture's pixels; nullptr where GDI
// gives none. The caller deletes it.
HBITMAP ToBitmap(const pictures::Picture& picture);
// An icon of the picture, clear where its alpha is below half; nullptr
// where GDI gives none. The caller destroys it.
HICON ToIcon(const pictures::Picture& picture);

}  // namespace platform::win32ui
