/*
 * Checks for the in-memory controls: rows and images count from 1, an index outside the held range
 * fails with the message shown, and sizing fails while minimized.
 */
#include "platform/memory_window.h"

#include "platform/failure.h"

namespace platform {

// The row goes last, so the 1-based index returned is the new count: a third Add on an empty list
// returns 3.
int MemoryListView::Add(const std::string& text, int smallIcon) {
  rows.push_back(Row{text, smallIcon, false, {}, {}, {}});
  return static_cast<int>(rows.size());
}

// Row n is rows[n - 1]; 0 and anything past Count() fail.
MemoryListView::Row& MemoryListView::At(int row) {
  if (row < 1 || row > Count()) Fail("Index out of bounds");
  return rows[static_cast<std::size_t>(row - 1)];
}

const MemoryListView::Row& MemoryListView::At(int row) const {
  if (row < 1 || row > Count()) Fail("Index out of bounds");
  return rows[static_cast<std::size_t>(row - 1)];
}

// Only sub-items 1 and 2 exist.
std::string MemoryListView::SubItem(int row, int index) const {
  const Row& r = At(row);
  if (index == 1) return r.sub1;
  if (index == 2) return r.sub2;
  Fail("Invalid property value");
}

void MemoryListView::SetSubItem(int row, int index, const std::string& text) {
  Row& r = At(row);
  if (index == 1)
    r.sub1 = text;
  else if (index == 2)
    r.sub2 = text;
  else
    Fail("Invalid property value");
}

int MemoryImageList::ListImageIndex(int item) const {
  if (item < 1 || item > images) Fail("Index out of bounds");
  return item;
}

void MemoryWindow::SetHeight(int twips) {
  if (minimized) Fail("Invalid procedure call");
  heightTwips = twips;
}

void MemoryWindow::SetWidth(int twips) {
  if (minimized) Fail("Invalid procedure call");
  widthTwips = twips;
}

}  // namespace platform
