#pragma once

// The alert window's note on files that other programs can still read: what
// the hold client knows of a row's file, in the words the note shows.

#include <string>

#include "platform/kernel_holds.h"
#include "platform/window.h"

namespace platform::qt {

class QtAlertWindow;

// The note's reason for one state; empty for a held (or unknown) file.
std::string HoldNoteReason(KernelHoldState state);
// The same, naming the file system where the service refused the file for it.
std::string HoldNoteReason(const KernelHoldStatus& status);
// The reason for the file of a row, as the hold client has it now.
std::string KernelHoldNote(const DetectedFile& file);
// Has the window's note follow the hold client: after each change the note
// is redone on the window's thread.
void RefreshHoldNoteOnChange(QtAlertWindow& window);

}  // namespace platform::qt
