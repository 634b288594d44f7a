#pragma once

// What a test may do to the native alert window beyond the core's view of
// it: click, close, drag, press keys, look at its controls, save a picture
// of it. Through the window's own handles (platform/win32/ui/window.h), so
// that the product carries no test hooks.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/window.h"

namespace testsupport {

// What a test may do to the native window beyond the core's view of it.
struct WindowProbe {
  // Sends a click to "Check All", "Clean Check" or "Ignore" as the user would.
  static void ClickCheck1(platform::AlertWindow& w);
  static void ClickCommand1(platform::AlertWindow& w);
  static void Clickkvbutton1(platform::AlertWindow& w);
  // Sends the window a close request (WM_CLOSE).
  static void RequestClose(platform::AlertWindow& w);
  // Resizes the outer frame to `width` by `height` pixels as a drag would.
  static void DragFrame(platform::AlertWindow& w, int width, int height);
  // Outer size in pixels, and whether the window still exists.
  static void OuterSize(platform::AlertWindow& w, int& width, int& height);
  static bool Exists(platform::AlertWindow& w);
  static bool Check1Ticked(platform::AlertWindow& w);
  // Saves the window's client area as a 24-bit BMP file.
  static bool SaveBitmap(platform::AlertWindow& w, const std::filesystem::path& bmp);

  // The clock of the quiet moment after the window comes up (KeyGuard).
  static void SetKeyClock(platform::AlertWindow& w,
                          std::function<std::chrono::steady_clock::time_point()> now);
  enum class Control { Text1, Command1, Kvbutton1, Check1, Lv };
  static void Focus(platform::AlertWindow& w, Control c);
  static bool Focused(platform::AlertWindow& w, Control c);
  // A key's press, its character and its release, sent to the focused
  // control as the keyboard sends them.
  static void PressKey(platform::AlertWindow& w, unsigned virtualKey);
  // Makes a row (from 1) the list's focused one, which Space ticks.
  static void FocusRow(platform::AlertWindow& w, int row);
  // A row's path as the list shows it, in its column.
  static std::string ShownPath(platform::AlertWindow& w, int row);
};

}  // namespace testsupport
