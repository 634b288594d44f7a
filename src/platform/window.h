#pragma once

#include <string>

#include "platform/file_identity.h"

namespace platform {

class Label {
 public:
  virtual ~Label() = default;
  virtual std::string Caption() const = 0;
  virtual void SetCaption(const std::string& caption) = 0;
};

class TextBox {
 public:
  virtual ~TextBox() = default;
  virtual std::string Text() const = 0;
  virtual void SetText(const std::string& text) = 0;
};

// The detection list: report view, a tick box and a small icon per row.
// Rows are numbered from 1; a row number out of range fails.
class ListView {
 public:
  virtual ~ListView() = default;
  virtual int Count() const = 0;
  // Appends an unticked row at the end and gives its number.
  virtual int Add(const std::string& text, int smallIcon) = 0;
  virtual bool Checked(int row) const = 0;
  virtual void SetChecked(int row, bool checked) = 0;
  virtual std::string Text(int row) const = 0;
  virtual int SmallIcon(int row) const = 0;
  // Sub-items 1 and 2: "Path Location" and "Status".
  virtual std::string SubItem(int row, int index) const = 0;
  virtual void SetSubItem(int row, int index, const std::string& text) = 0;
  virtual DetectedFile File(int row) const = 0;
  virtual void SetFile(int row, const DetectedFile& file) = 0;
  virtual void Clear() = 0;
};

class ImageList {
 public:
  virtual ~ImageList() = default;
  // The Index of item `item` of ListImages (1-based); fails when absent.
  virtual int ListImageIndex(int item) const = 0;
};

class TimerControl {
 public:
  virtual ~TimerControl() = default;
  virtual bool Enabled() const = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual int Interval() const = 0;
};

// The handlers the window runtime calls; Form1 of the app implements them.
class FormEvents {
 public:
  virtual ~FormEvents() = default;
  virtual void Form_Load() = 0;
  // cancel: the runtime's cancel flag; nonzero keeps the window.
  virtual void Form_Unload(int& cancel) = 0;
  virtual void Form_Resize() = 0;
  virtual void Check1_Click() = 0;
  virtual void Command1_Click() = 0;
  virtual void kvbutton1_Click() = 0;
  virtual void Timer1_Timer() = 0;
  virtual void Timer_Timer() = 0;
};

// The alert window as the core sees it. The Qt window, an in-memory window
// for tests, and the native Win32 window implement it.
class AlertWindow {
 public:
  virtual ~AlertWindow() = default;

  virtual ListView& lv() = 0;
  virtual ImageList& ImageList1() = 0;
  virtual Label& Label3() = 0;
  virtual Label& lblFile() = 0;
  virtual TextBox& Text1() = 0;
  virtual TimerControl& Timer1() = 0;
  virtual TimerControl& Timer() = 0;

  // Modeless: nothing waits for the user.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual bool Visible() const = 0;
  // Outer size in twips; fails where the window cannot be sized (minimized).
  virtual void SetHeight(int twips) = 0;
  virtual void SetWidth(int twips) = 0;

  // Where the window sends its events; set once by the composition.
  virtual void SetEvents(FormEvents* events) = 0;
};

}  // namespace platform
