#pragma once

// The alert window's layout as the form stores it, written once: the Qt
// window, the Win32 window and Form1's Resize handler read it. Positions and
// sizes are twips (15 to the pixel at 96 dots per inch), measured from the
// top-left corner of the client area.

#include <array>
#include <cstdint>
#include <string_view>

namespace platform::layout {

inline constexpr int kTwipsPerPixel = 15;

struct Font {
  const char* face;
  double points;
  bool bold;

  friend constexpr bool operator==(const Font& a, const Font& b) {
    return std::string_view(a.face) == b.face && a.points == b.points && a.bold == b.bold;
  }
};

// An RGB value, or one of the system's named colours (then r, g, b are unused).
enum class SystemColour : std::uint8_t { None, ButtonText, WindowText };
struct Colour {
  std::uint8_t r = 0, g = 0, b = 0;
  SystemColour system = SystemColour::None;
};

struct Rect {
  int left, top, width, height;
};

enum class Align : std::uint8_t { Left, Right };

struct Control {
  const char* name;
  Rect place;
  const char* caption;  // at load; empty for a control without one
  Font font;
  Colour text;
  Align align = Align::Left;
};

struct Timer {
  const char* name;
  int interval;  // milliseconds
  bool enabled;  // when the window loads
};

struct Column {
  const char* header;
  int width;
};

// The window.
inline constexpr const char* kCaption = "Velmorix Antivirus 2013";
inline constexpr int kClientWidth = 8340, kClientHeight = 5160;
// Forced by the Resize handler while the window is shown.
inline constexpr int kOuterWidth = 8580, kOuterHeight = 5730;
inline constexpr Colour kWhite{255, 255, 255};
inline constexpr Colour kBackground = kWhite;
inline constexpr Font kWindowFont{"MS Sans Serif", 8.25, false};

// The controls, front to back.
inline constexpr Control kCheck1{"Check1", {7200, 4680, 1215, 255}, "Check All", kWindowFont, {}};
inline constexpr Control kKvbutton1{
    "kvbutton1", {1920, 4680, 1695, 375}, "Ignore", {"Tahoma", 8.25, false}, {}};
inline constexpr Control kCommand1{
    "Command1", {120, 4680, 1695, 375}, "Clean Check", {"Tahoma", 8.25, true}, {}};
inline constexpr Control kText1{"Text1", {8520, 3360, 2895, 375}, "", kWindowFont, {}};
inline constexpr Control kLv{"lv", {120, 1440, 8055, 3135}, "", kWindowFont, {}};
inline constexpr Control kLabel5{
    "Label5", {840, 120, 2775, 375}, "Velmorix Alert", {"MS Sans Serif", 9.75, true}, kWhite};
inline constexpr Control kLabel4{"Label4",
                                 {4200, 960, 4215, 255},
                                 "Velmorix Has Been Detect Malware on Your Computer",
                                 kWindowFont,
                                 {0, 0, 0, SystemColour::ButtonText}};
inline constexpr Control kLabel3{"Label3", {6480, 480, 375, 255}, "0", kWindowFont, kWhite, Align::Right};
inline constexpr Control kLabel2{"Label2", {6960, 480, 1935, 255}, "Malware Found", kWindowFont, kWhite};
inline constexpr Control kImage1{"Image1", {120, 120, 720, 720}, "", kWindowFont, {}};
inline constexpr Control kLabel1{
    "Label1", {840, 480, 4095, 615}, "Real-Time Protection", {"MS Sans Serif", 12, true}, kWhite};
inline constexpr Control kImage2{"Image2", {0, 0, 8355, 1395}, "", kWindowFont, {}};
// Never visible.
inline constexpr Control kLblFile{
    "lblFile", {8400, 4200, 8055, 375}, "", kWindowFont, {0, 0, 0, SystemColour::WindowText}};

// The styled buttons' back colour; their fonts are in their rows above.
inline constexpr Colour kButtonBack{227, 227, 227};

inline constexpr Timer kTimer1{"Timer1", 1, true};   // the memory timer
inline constexpr Timer kTimer{"Timer", 100, false};  // the watch timer; start-up enables it

// The list's report view.
inline constexpr std::array<Column, 3> kColumns{
    {{"Malware Name", 2000}, {"Path Location", 4600}, {"Status", 1440}}};
// ImageList1's images, square.
inline constexpr int kImageListPixels = 17;

}  // namespace platform::layout
