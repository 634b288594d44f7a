#pragma once

// When a handle of the emulated file layer asks the hold client for the
// kernel hold of its file, and when it gives it back: one hold per file, for
// the handles that refuse other readers.

#include "platform/posix/handle_table.h"

namespace platform::win32api {

// Asks the hold client for the hold of the handle's file, or gives it back:
// the first handle that refuses reading asks, the last one gives it back.
void AskHold(HANDLE h, bool hold);

// Whether a handle of the file other than `h` has the hold asked for. Under
// the table's lock.
bool OtherHoldAsked(const Table& t, HANDLE h, const Entry& e);

// Gives back the hold of a closing handle's file, whose hold was asked for
// and which no other handle has asked for: outside the table's lock, with
// the handle out of the table and its descriptor not closed yet.
void GiveBackHold(const Entry& closing);

}  // namespace platform::win32api
