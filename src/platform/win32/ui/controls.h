#pragma once

// The native window's controls as the core sees them (platform/window.h):
// each over the Win32 control the window made, or over the window's own
// painting for the labels it draws itself.

// clang-format off
#include "platform/win32/native.h"
#include <commctrl.h>
// clang-format on

#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/utf8.h"
#include "platform/window.h"

namespace platform::win32ui {

// The most of `shown` that fits `width` pixels in `dc`'s font, cut in the
// middle: first as much of its end as two thirds of the room take (the name
// and its extension), then as much of its start as the rest takes.
std::wstring FitMiddle(const std::string& shown, HDC dc, int width);

class NativeLabel final : public Label {
 public:
  NativeLabel(HWND* owner, RECT area, bool visible) : owner_(owner), area_(area), visible_(visible) {}
  std::string Caption() const override { return caption_; }
  void SetCaption(const std::string& c) override {
    caption_ = c;
    if (visible_ && *owner_) ::InvalidateRect(*owner_, &area_, TRUE);
  }

 private:
  HWND* owner_;
  RECT area_;
  bool visible_;
  std::string caption_;
};

class NativeTextBox final : public TextBox {
 public:
  explicit NativeTextBox(HWND* h) : h_(h) {}
  std::string Text() const override {
    const int n = ::GetWindowTextLengthW(*h_);
    std::wstring buf(static_cast<std::size_t>(n) + 1, L'\0');
    ::GetWindowTextW(*h_, buf.data(), n + 1);
    buf.resize(static_cast<std::size_t>(n));
    return win32native::Narrow(buf);
  }
  void SetText(const std::string& t) override { ::SetWindowTextW(*h_, win32native::Widen(t).c_str()); }

 private:
  HWND* h_;
};

class NativeListView final : public ListView {
 public:
  explicit NativeListView(HWND* h) : h_(h) {}
  int Count() const override { return static_cast<int>(::SendMessageW(*h_, LVM_GETITEMCOUNT, 0, 0)); }
  // Cells show control, bidirectional and invisible characters as escapes.
  int Add(const std::string& text, int smallIcon) override {
    std::wstring w = win32native::Widen(DisplayText(text));
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_IMAGE;
    item.iItem = Count();
    item.pszText = w.data();
    item.iImage = smallIcon - 1;
    const int at = static_cast<int>(::SendMessageW(*h_, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    if (at < 0) Fail("Out of memory");
    files_.insert(files_.begin() + at, DetectedFile{});
    paths_.insert(paths_.begin() + at, std::string());
    return at + 1;
  }
  bool Checked(int row) const override {
    const auto state = ::SendMessageW(*h_, LVM_GETITEMSTATE, Index(row), LVIS_STATEIMAGEMASK);
    return ((state & LVIS_STATEIMAGEMASK) >> 12) == 2;
  }
  void SetChecked(int row, bool checked) override {
    LVITEMW item{};
    item.stateMask = LVIS_STATEIMAGEMASK;
    item.state = INDEXTOSTATEIMAGEMASK(checked ? 2 : 1);
    ::SendMessageW(*h_, LVM_SETITEMSTATE, Index(row), reinterpret_cast<LPARAM>(&item));
  }
  std::string Text(int row) const override { return Cell(row, 0); }
  int SmallIcon(int row) const override {
    LVITEMW item{};
    item.mask = LVIF_IMAGE;
    item.iItem = Index(row);
    ::SendMessageW(*h_, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    return item.iImage + 1;
  }
  std::string SubItem(int row, int index) const override {
    if (index != 1 && index != 2) Fail("Invalid property value");
    if (index == 1) return paths_[static_cast<std::size_t>(Index(row))];
    return Cell(row, index);
  }
  // The path is kept here and the list asks for it as it draws
  // (LVN_GETDISPINFO): cut in the middle to the column's width then, so
  // that the name's end shows however wide the column is dragged.
  void SetSubItem(int row, int index, const std::string& text) override {
    if (index != 1 && index != 2) Fail("Invalid property value");
    const int i = Index(row);
    std::wstring w;
    LVITEMW item{};
    item.iSubItem = index;
    if (index == 1) {
      paths_[static_cast<std::size_t>(i)] = DisplayText(text);
      item.pszText = LPSTR_TEXTCALLBACKW;
    } else {
      w = win32native::Widen(DisplayText(text));
      item.pszText = w.data();
    }
    ::SendMessageW(*h_, LVM_SETITEMTEXTW, i, reinterpret_cast<LPARAM>(&item));
  }
  // The path of 0-based row `i` as it fits `width` pixels in `dc`'s font.
  std::wstring FittedPath(int i, HDC dc, int width) const {
    if (i < 0 || i >= static_cast<int>(paths_.size())) return {};
    return FitMiddle(paths_[static_cast<std::size_t>(i)], dc, width);
  }
  DetectedFile File(int row) const override { return files_[static_cast<std::size_t>(Index(row))]; }
  void SetFile(int row, const DetectedFile& file) override {
    files_[static_cast<std::size_t>(Index(row))] = file;
  }
  void Clear() override {
    ::SendMessageW(*h_, LVM_DELETEALLITEMS, 0, 0);
    files_.clear();
    paths_.clear();
  }

 private:
  int Index(int row) const {
    if (row < 1 || row > Count()) Fail("Index out of bounds");
    return row - 1;
  }
  std::string Cell(int row, int sub) const {
    std::wstring buf(1024, L'\0');
    for (;;) {
      LVITEMW item{};
      item.iSubItem = sub;
      item.pszText = buf.data();
      item.cchTextMax = static_cast<int>(buf.size());
      const auto n = static_cast<std::size_t>(
          ::SendMessageW(*h_, LVM_GETITEMTEXTW, Index(row), reinterpret_cast<LPARAM>(&item)));
      if (n + 1 < buf.size()) {
        buf.resize(n);
        return win32native::Narrow(buf);
      }
      buf.assign(buf.size() * 4, L'\0');
    }
  }

  HWND* h_;
  std::vector<DetectedFile> files_;
  std::vector<std::string> paths_;  // display text of each row's path
};

class NativeImageList final : public ImageList {
 public:
  int ListImageIndex(int item) const override {
    if (item != 1) Fail("Index out of bounds");
    return item;
  }
};

class NativeTimer final : public TimerControl {
 public:
  NativeTimer(HWND* owner, UINT_PTR id, int interval, bool enabled)
      : owner_(owner), id_(id), interval_(interval), enabled_(enabled) {}
  bool Enabled() const override { return enabled_; }
  void SetEnabled(bool e) override {
    enabled_ = e;
    Apply();
  }
  int Interval() const override { return interval_; }
  void Apply() {
    if (!*owner_) return;
    if (enabled_)
      ::SetTimer(*owner_, id_, static_cast<UINT>(interval_), nullptr);
    else
      ::KillTimer(*owner_, id_);
  }

 private:
  HWND* owner_;
  UINT_PTR id_;
  int interval_;
  bool enabled_;
};

}  // namespace platform::win32ui
