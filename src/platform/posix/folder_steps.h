#pragma once

// The window's thread's own file system steps (a shown folder's open, a
// listing, a subfolder's open, a watch) where they may reach a file system
// that stops answering: each is made by a reader process of a step thread,
// and the window's thread serves its message loop while it waits, no longer
// than a read's patience. A step that does not answer by then fails by
// itself: one line names its folder, the step thread is left behind with
// its process, and the file system is not asked again until it answers.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/posix/reader_process.h"

namespace platform::posix {

// Runs `step` with a step thread's reader process. True where it answered in
// time (its own outcome is whatever it wrote); false where it did not, where
// `device` (0: not known yet) does not answer, or where no thread can be had.
// `where` is the folder's display text for the line. Everything `step`
// touches must outlive it: a step given up may still run later.
bool AskReader(std::uint64_t device, const std::string& where, std::function<void(ReaderProcess&)> step);

// A folder opened by a reader process as ReaderProcess::Open opens it
// (`dir` copied for the step); false where the step did not answer, else
// `out` has the handle or the error.
bool OpenByReader(StepOpen how, int dir, const std::string& top, const std::string& path, FolderUse use,
                  const FileIdentity* identity, std::uint64_t device, const std::string& where,
                  OpenedFolder& out);

// Step threads now stuck on a file system, left behind (for tests).
std::size_t StepsLeftBehind();

}  // namespace platform::posix
