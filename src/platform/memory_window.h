/*
 * Implements the alert window's interface with controls that keep their state in public fields, so
 * a test can set or read them directly. MemoryWindow owns one of each control and hands them out
 * through the window's accessors. Some members count calls (caption writes, shows, hides), so a
 * test can check how often the core did something, not only where it ended.
 */
#pragma once

// An alert window held in memory: what the core's tests and the tools use
// where no real window is wanted. It keeps everything the core writes and
// counts what the core does to it.

#include <string>
#include <vector>

#include "platform/window.h"

namespace platform {

class MemoryLabel final : public Label {
 public:
  std::string Caption() const override { return caption; }
  void SetCaption(const std::string& c) override {
    caption = c;
    // Counted on every call, even when the caption is unchanged.
    ++writes;
  }
  std::string caption;
  int writes = 0;
};

class MemoryTextBox final : public TextBox {
 public:
  std::string Text() const override { return text; }
  void SetText(const std::string& t) override { text = t; }
  std::string text;
};

class MemoryListView final : public ListView {
 public:
  struct Row {
    std::string text;
    int smallIcon = 0;
    bool checked = false;
    std::string sub1, sub2;
    // Set only through SetFile; a new row starts with a default one.
    DetectedFile file;
  };

  int Count() const override { return static_cast<int>(rows.size()); }
  int Add(const std::string& text, int smallIcon) override;
  bool Checked(int row) const override { return At(row).checked; }
  void SetChecked(int row, bool checked) override { At(row).checked = checked; }
  std::string Text(int row) const override { return At(row).text; }
  int SmallIcon(int row) const override { return At(row).smallIcon; }
  std::string SubItem(int row, int index) const override;
  void SetSubItem(int row, int index, const std::string& text) override;
  DetectedFile File(int row) const override { return At(row).file; }
  void SetFile(int row, const DetectedFile& file) override { At(row).file = file; }
  void Clear() override { rows.clear(); }

  // Public so a test can seed or read rows without the checked accessors; row n of the interface
  // is rows[n - 1].
  std::vector<Row> rows;

 private:
  Row& At(int row);
  const Row& At(int row) const;
};

class MemoryImageList final : public ImageList {
 public:
  int ListImageIndex(int item) const override;
  // ListImageIndex accepts items 1 to this count.
  int images = 1;
};

class MemoryTimer final : public TimerControl {
 public:
  MemoryTimer(int interval, bool enabled) : interval(interval), enabled(enabled) {}
  bool Enabled() const override { return enabled; }
  void SetEnabled(bool e) override { enabled = e; }
  int Interval() const override { return interval; }
  int interval;
  bool enabled;
};

class MemoryWindow final : public AlertWindow {
 public:
  ListView& lv() override { return list; }
  ImageList& ImageList1() override { return images; }
  Label& Label3() override { return counter; }
  // Writes go to progressView while a test has set it, else to progress, so progress keeps nothing
  // written in that time.
  Label& lblFile() override { return progressView ? *progressView : progress; }
  TextBox& Text1() override { return slot; }
  TimerControl& Timer1() override { return memoryTimer; }
  TimerControl& Timer() override { return watchTimer; }

  void Show() override {
    visible = true;
    ++shows;
  }
  void Hide() override {
    visible = false;
    ++hides;
  }
  bool Visible() const override { return visible; }
  void SetHeight(int twips) override;
  void SetWidth(int twips) override;
  void SetEvents(FormEvents* e) override { events = e; }

  MemoryListView list;
  MemoryImageList images;
  MemoryLabel counter{}, progress{};
  // Where a test watches the scan's progress label instead, when set.
  Label* progressView = nullptr;
  MemoryTextBox slot;
  // Same intervals and starting states as the layout's Timer1 and Timer: the memory timer runs,
  // the watch timer waits to be enabled.
  MemoryTimer memoryTimer{1, true};
  MemoryTimer watchTimer{100, false};
  bool visible = false;
  bool minimized = false;  // sizing fails while set
  // Raised on each call, whether or not the window was already in that state.
  int shows = 0, hides = 0;
  int heightTwips = 0, widthTwips = 0;
  // Only stored here; nothing in this class calls it.
  FormEvents* events = nullptr;
};

}  // namespace platform
