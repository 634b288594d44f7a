// Start-up, the memory tick and the alert window's handlers.
#include "app/Form1.h"

#include <cctype>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/modMemory.h"
#include "contain/modLock.h"
#include "detect/modDB.h"
#include "detect/modFile.h"
#include "platform/event_log.h"
#include "platform/failure.h"
#include "platform/form_layout.h"
#include "platform/int16.h"
#include "platform/session.h"

namespace app {

namespace {

using platform::Guarded;
using platform::Int16;

constexpr std::int32_t kThreadPriorityNormal = 0;

// The signature file beside the program, in the platform's own separator and
// path characters, appended without adding or removing a separator.
std::filesystem::path SignaturePath(const std::filesystem::path& folder) {
  std::filesystem::path::string_type text = folder.native();
  for (const char c : std::string_view("/Signature/main.db"))
    text += c == '/' ? std::filesystem::path::preferred_separator
                     : static_cast<std::filesystem::path::value_type>(c);
  return std::filesystem::path(std::move(text));
}

}  // namespace

Form1::Form1(platform::AlertWindow& window, platform::Runtime& runtime)
    : window_(window), runtime_(runtime) {}

bool Form1::AcceptsSwitch(const std::string& arguments) {
  std::string head = arguments.substr(0, 2);
  for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return head == "/S";
}

void Form1::Form_Load() {
  Guarded([&] { modMemory::TrimMemory(); });
  // An argument string that cannot be had is not "/S".
  bool accepted = false;
  Guarded([&] { accepted = AcceptsSwitch(runtime_.CommandLine()); });
  if (accepted) {
    // One monitor per session: a second one would show every detection
    // twice and hold files the first one's list never shows. A claim that
    // fails runs this one, as without a session.
    platform::SessionClaim claim = platform::SessionClaim::NoSession;
    Guarded([&] { claim = platform::ClaimSession([this] { SecondStart(); }); });
    if (claim == platform::SessionClaim::HandedOver || claim == platform::SessionClaim::Unanswered)
      runtime_.End(0);
    Guarded([&] { iniT(); });
    return;
  }
  Guarded([&] { runtime_.MsgBox(kInvalidParameter, kTitle); });
  runtime_.End(1);
}

// No failure handling of its own: a failing step abandons the rest.
void Form1::iniT() {
  ShellWins = platform::CreateShellWindows();
  window_.Timer().SetEnabled(true);
  const std::filesystem::path path = SignaturePath(runtime_.ProgramFolder());
  // Watched before the load, so that a file put in place meanwhile is not
  // missed, and whether or not this one loads.
  modDB::WatchSignatures(path);
  modDB::LoadSignatures(path);
}

// Brought up as a detection brings it, but only with rows to show: an empty
// list is no alert.
void Form1::SecondStart() {
  Guarded([&] {
    if (window_.lv().Count() > 0) window_.Show();
  });
}

void Form1::Timer1_Timer() {
  modMemory::TrimMemory();
  modMemory::SetPriority(kThreadPriorityNormal);
}

// Ticks every row on every click, the one that clears the box included.
void Form1::Check1_Click() {
  platform::ListView& lv = window_.lv();
  const Int16 n = lv.Count();
  for (Int16 i = 1; i <= n; ++i) lv.SetChecked(i, true);
}

// Deletes the file each ticked row was detected as; rows, ticks, counter and
// holds stay as they are.
void Form1::Command1_Click() {
  platform::ListView& lv = window_.lv();
  const Int16 n = lv.Count();
  for (Int16 i = 1; i <= n; ++i) {
    if (lv.Checked(i)) {
      const platform::DetectedFile file = lv.File(i);
      const bool deleted = modFile::DeleteVirusFile(file);
      Guarded([&] { platform::Record(platform::events::CleanCheck(file, lv.Text(i), deleted)); });
      window_.Hide();
    }
  }
}

// The counter keeps its number; the next detection sets it before showing.
void Form1::kvbutton1_Click() {
  std::vector<platform::DetectedFile> rows;
  int released = 0;
  Guarded([&] {
    platform::ListView& lv = window_.lv();
    for (int i = 1; i <= lv.Count(); ++i) rows.push_back(lv.File(i));
    released = modLock::state().LockedCount;
  });
  modLock::UnlockAll();
  Guarded([&] { platform::Record(platform::events::Ignored(rows, released)); });
  window_.Hide();
  window_.lv().Clear();
}

// Leaves the cancel flag alone, so the unload goes on.
void Form1::Form_Unload(int& cancel) {
  static_cast<void>(cancel);
  modLock::UnlockAll();
  window_.Hide();
}

void Form1::Form_Resize() {
  Guarded([&] { window_.SetHeight(platform::layout::kOuterHeight); });
  Guarded([&] { window_.SetWidth(platform::layout::kOuterWidth); });
}

}  // namespace app
