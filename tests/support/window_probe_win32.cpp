/*
 * Lets tests drive the native alert window through its own handles. Each call casts the core's
 * AlertWindow to the Win32 Window, then sends or reads window messages on the frame or on a
 * control found by its id. SendMessageW returns only after the window has handled the message, so
 * a click or a key has been handled when the call returns.
 */
#include "support/window_probe_win32.h"

#include <fstream>

#include "platform/failure.h"
#include "platform/win32/ui/window.h"

namespace testsupport {

namespace {

using platform::win32native::Narrow;
using platform::win32ui::Window;
using namespace platform::win32ui;  // the controls' ids

// Any other AlertWindow has no native handles, so it goes to platform::Fail.
Window& Native(platform::AlertWindow& w) {
  auto* native = dynamic_cast<Window*>(&w);
  if (!native) platform::Fail("not a native window");
  return *native;
}

// BM_CLICK makes the button act as if clicked, so its own handlers run.
void Click(platform::AlertWindow& w, int id) {
  HWND button = Native(w).control(id);
  ::SendMessageW(button, BM_CLICK, 0, 0);
}

}  // namespace

void WindowProbe::ClickCheck1(platform::AlertWindow& w) { Click(w, kCheck1); }
void WindowProbe::ClickCommand1(platform::AlertWindow& w) { Click(w, kCommand1); }
void WindowProbe::Clickkvbutton1(platform::AlertWindow& w) { Click(w, kKvbutton1); }
void WindowProbe::RequestClose(platform::AlertWindow& w) { ::SendMessageW(Native(w).hwnd(), WM_CLOSE, 0, 0); }

void WindowProbe::DragFrame(platform::AlertWindow& w, int width, int height) {
  ::SetWindowPos(Native(w).hwnd(), nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The frame's size comes from its screen coordinates: left 100 and right 740 give a width of 640.
void WindowProbe::OuterSize(platform::AlertWindow& w, int& width, int& height) {
  RECT r{};
  ::GetWindowRect(Native(w).hwnd(), &r);
  width = r.right - r.left;
  height = r.bottom - r.top;
}

bool WindowProbe::Exists(platform::AlertWindow& w) { return Native(w).hwnd() != nullptr; }

bool WindowProbe::Check1Ticked(platform::AlertWindow& w) {
  return ::SendMessageW(Native(w).control(kCheck1), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void WindowProbe::SetKeyClock(platform::AlertWindow& w,
                              std::function<std::chrono::steady_clock::time_point()> now) {
  Native(w).keys().SetClock(std::move(now));
}

namespace {
// Lv, and any value outside the enum, fall through to the list's id.
int IdOf(WindowProbe::Control c) {
  switch (c) {
    case WindowProbe::Control::Text1:
      return kText1;
    case WindowProbe::Control::Command1:
      return kCommand1;
    case WindowProbe::Control::Kvbutton1:
      return kKvbutton1;
    case WindowProbe::Control::Check1:
      return kCheck1;
    case WindowProbe::Control::Lv:
      break;
  }
  return kLv;
}
}  // namespace

void WindowProbe::Focus(platform::AlertWindow& w, Control c) { ::SetFocus(Native(w).control(IdOf(c))); }

bool WindowProbe::Focused(platform::AlertWindow& w, Control c) {
  return ::GetFocus() == Native(w).control(IdOf(c));
}

// Nothing is sent when focus is outside this window, so a key meant for it never reaches another
// window.
void WindowProbe::PressKey(platform::AlertWindow& w, unsigned virtualKey) {
  HWND to = ::GetFocus();
  if (to == nullptr || (to != Native(w).hwnd() && !::IsChild(Native(w).hwnd(), to))) return;
  const UINT scan = ::MapVirtualKeyW(virtualKey, 0);
  // lParam holds a repeat count of 1 and the scan code from bit 16; the release adds bit 30 (key
  // was down) and bit 31 (key going up).
  const LPARAM down = 1 | static_cast<LPARAM>(scan << 16);
  const LPARAM up = down | (1L << 30) | (1L << 31);
  ::SendMessageW(to, WM_KEYDOWN, virtualKey, down);
  // Only Space and Return are followed by a WM_CHAR (' ' and '\r'); other keys send only their
  // down and up.
  if (virtualKey == VK_SPACE || virtualKey == VK_RETURN)
    ::SendMessageW(to, WM_CHAR, virtualKey == VK_SPACE ? L' ' : L'\r', down);
  ::SendMessageW(to, WM_KEYUP, virtualKey, up);
}

// Rows count from 1 here and from 0 in the list view; the row is made both focused and selected.
void WindowProbe::FocusRow(platform::AlertWindow& w, int row) {
  LVITEMW item{};
  item.stateMask = LVIS_FOCUSED | LVIS_SELECTED;
  item.state = LVIS_FOCUSED | LVIS_SELECTED;
  ::SendMessageW(Native(w).control(kLv), LVM_SETITEMSTATE, row - 1, reinterpret_cast<LPARAM>(&item));
}

// Reads sub-item 1, the path column, into a 1024-character buffer; the count the list returns
// trims the buffer before it is narrowed.
std::string WindowProbe::ShownPath(platform::AlertWindow& w, int row) {
  std::wstring buf(1024, L'\0');
  LVITEMW item{};
  item.iSubItem = 1;
  item.pszText = buf.data();
  item.cchTextMax = static_cast<int>(buf.size());
  const auto n = static_cast<std::size_t>(
      ::SendMessageW(Native(w).control(kLv), LVM_GETITEMTEXTW, row - 1, reinterpret_cast<LPARAM>(&item)));
  buf.resize(n);
  return Narrow(buf);
}

// Renders the client area into a 24-bit DIB section through a memory DC and flushes GDI so the
// bits are complete, then writes the file header, the info header and the pixel rows.
bool WindowProbe::SaveBitmap(platform::AlertWindow& w, const std::filesystem::path& bmp) {
  HWND h = Native(w).hwnd();
  RECT r{};
  ::GetClientRect(h, &r);
  const int width = r.right, height = r.bottom;
  HDC wdc = ::GetDC(h);
  HDC mem = ::CreateCompatibleDC(wdc);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = height;  // bottom-up, as a BMP file stores it
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP dib = ::CreateDIBSection(wdc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = ::SelectObject(mem, dib);
  // The window and every child painted into our bitmap, whatever covers it.
  ::SendMessageW(h, WM_PRINT, reinterpret_cast<WPARAM>(mem), PRF_CLIENT | PRF_CHILDREN | PRF_ERASEBKGND);
  ::BitBlt(mem, 0, 0, width, height, wdc, 0, 0, SRCCOPY);
  ::GdiFlush();
  // BMP rows are padded to 4 bytes: a width of 101 gives 303 bytes per row, rounded up to 304.
  const DWORD stride = ((static_cast<DWORD>(width) * 3 + 3) / 4) * 4;
  const DWORD size = stride * static_cast<DWORD>(height);
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
  fh.bfSize = fh.bfOffBits + size;
  std::ofstream out(bmp, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&fh), sizeof fh);
  out.write(reinterpret_cast<const char*>(&bi.bmiHeader), sizeof bi.bmiHeader);
  out.write(static_cast<const char*>(bits), size);
  ::SelectObject(mem, old);
  ::DeleteObject(dib);
  ::DeleteDC(mem);
  ::ReleaseDC(h, wdc);
  return static_cast<bool>(out);
}

}  // namespace testsupport
