#pragma once

// The native alert window's class: a top-level Win32 window with the common
// controls, laid out as the form's layout gives in twips (at 96 dots per
// inch). The composition makes it through CreateAlertWindow
// (native_window.h); its handles are public for the tests' probes.

// clang-format off
#include "platform/win32/native.h"
#include <commctrl.h>
// clang-format on

#include <string>

#include "platform/failure.h"
#include "platform/form_layout.h"
#include "platform/key_guard.h"
#include "platform/win32/ui/controls.h"
#include "platform/window.h"

namespace platform::win32ui {

namespace layout = platform::layout;

// Layout values are twips, at 96 dots per inch.
constexpr int Px(int twips) { return twips / layout::kTwipsPerPixel; }

inline RECT Twips(const layout::Rect& r) {
  return RECT{Px(r.left), Px(r.top), Px(r.left) + Px(r.width), Px(r.top) + Px(r.height)};
}

// The controls' ids, and the timers'.
enum : int { kText1 = 100, kCommand1, kKvbutton1, kCheck1, kLv };
enum : UINT_PTR { kTimer1 = 1, kTimer = 2 };

class Window final : public AlertWindow {
 public:
  Window();

  ~Window() override;

  ListView& lv() override { return list_; }
  ImageList& ImageList1() override { return imageList_; }
  Label& Label3() override { return counter_; }
  Label& lblFile() override { return progress_; }
  TextBox& Text1() override { return slot_; }
  TimerControl& Timer1() override { return memoryTimer_; }
  TimerControl& Timer() override { return watchTimer_; }

  void Show() override;
  void Hide() override;
  bool Visible() const override { return hwnd_ && ::IsWindowVisible(hwnd_); }
  void SetHeight(int twips) override { Size(-1, Px(twips)); }
  void SetWidth(int twips) override { Size(Px(twips), -1); }
  void SetEvents(FormEvents* e) override { events_ = e; }

  HWND hwnd() const { return hwnd_; }
  HWND control(int id) const { return ::GetDlgItem(hwnd_, id); }
  KeyGuard& keys() { return keys_; }

 private:
  bool Unsafe(HWND h) const { return h == command1_ || h == kvbutton1_; }

  // Coming up: keys are dropped for a moment, and the focus leaves the
  // buttons that release or delete, where an earlier click left it.
  void GuardKeys();

  // Activated: the focus goes back where it was, as in a dialog, unless
  // that was "Ignore" or "Clean Check"; the keys start quiet again.
  void Activated(WPARAM wp);

  static LRESULT CALLBACK KeyProc(HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR data);

  // The list asks for a path as it draws it: cut to the column.
  void GivePath(NMLVDISPINFOW& info);

  void Alive() const;

  void Size(int width, int height);

  HWND Child(const wchar_t* cls, const layout::Control& c, DWORD style, DWORD exStyle, int id, HFONT font);

  // A handler's failure ends at the event that started it, as in the
  // original runtime's event dispatch; nothing throws into the system.
  template <class F>
  void Raise(F&& f) {
    if (events_) Guarded(std::forward<F>(f));
  }

  // A caption is clipped to its label, and to the window where the label
  // reaches past the client area (Label4 and Label2 do). Where the font that
  // stands in for the home platform's runs wider (Wine), a narrower cut of it
  // keeps a one-line caption whole inside its label.
  void PaintText(HDC dc, const std::wstring& text, RECT r, HFONT font, COLORREF color, UINT align);

  void PaintLabel(HDC dc, const layout::Control& c, const std::wstring& text, HFONT font, UINT extra = 0);

  // The banner, the emblem and the labels are painted on the window itself,
  // so the white labels lie transparently on the banner.
  void Paint();

  void DrawButton(const DRAWITEMSTRUCT& d);

  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);

  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

  HWND hwnd_ = nullptr;
  HWND text1_ = nullptr, command1_ = nullptr, kvbutton1_ = nullptr, check1_ = nullptr, lvh_ = nullptr;
  HIMAGELIST images_ = nullptr;
  HFONT windowFont_ = nullptr, boldTahoma_ = nullptr, tahoma_ = nullptr, label5Font_ = nullptr,
        label1Font_ = nullptr;
  HBRUSH white_ = nullptr;
  HICON icon_ = nullptr;
  HBITMAP banner_ = nullptr;  // Image2 with Image1 on it, as the generator drew them
  SIZE bannerSize_{};
  FormEvents* events_ = nullptr;
  bool resizing_ = false;
  KeyGuard keys_;
  HWND savedFocus_ = nullptr;  // the control that had the focus when the window was deactivated

  NativeListView list_{&lvh_};
  NativeImageList imageList_;
  NativeLabel counter_{&hwnd_, Twips(layout::kLabel3.place), true};
  NativeLabel progress_{&hwnd_, RECT{}, false};
  NativeTextBox slot_{&text1_};
  NativeTimer memoryTimer_{&hwnd_, kTimer1, layout::kTimer1.interval, layout::kTimer1.enabled};
  NativeTimer watchTimer_{&hwnd_, kTimer, layout::kTimer.interval, layout::kTimer.enabled};
};

}  // namespace platform::win32ui
