/*
 * Tests of app::Form1 driven against an in-memory window and a fake runtime whose program folder
 * is a fresh temporary directory. Each fixture test writes a signature file or detected rows into
 * that folder, calls one of the form's handlers (load, session claim, check-all, Clean Check,
 * Ignore, unload, resize) and checks the window, the files on disk and the detection and lock
 * modules' counts. Rows come either straight from AddRow or through Detect, which goes through the
 * scanner's signature match and leaves the file held. Module state outlives a single form, so
 * looping tests reset modDB and use fresh windows.
 */
#include "app/Form1.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "contain/clsFile.h"
#include "contain/modLock.h"
#include "detect/modDB.h"
#include "platform/failure.h"
#include "platform/fileinfo.h"
#include "platform/memory_window.h"
#include "platform/session.h"
#include "platform/shell_windows.h"
#include "support/fake_runtime.h"
#include "support/modules.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

using testsupport::Ended;

// Every signature line the tests write starts with this hash, and Detect puts the same text in the
// window's slot, so each detected file matches the loaded signature whatever its content.
const std::string kEntryHash = "0079914R102910492019018";

class Form1Test : public testsupport::ModulesTest {
 protected:
  // The runtime is installed after the base setup. Arguments are cleared so each test sets the
  // switch itself, and the folder points at the temp dir so "Signature/main.db" resolves inside
  // it.
  void SetUp() override {
    ModulesTest::SetUp();
    platform::SetRuntime(&runtime);
    runtime.arguments.clear();
    runtime.folder = dir.path();
  }

  // Entries are "hash:name" lines, each ending in CRLF, after a fixed header line.
  void WriteSignatures(const std::string& entries) {
    dir.Write("Signature/main.db", "[Velmorix signatures]\r\n" + entries);
  }
  // A detected file: a real file on disk, its row as detection makes it.
  fs::path AddRow(const std::string& name, bool ticked = false) {
    // The row holds the path in column 1 and a label in column 2, and the DetectedFile is attached
    // separately. Clean Check deletes by that attachment, not by the column text.
    const fs::path file = dir.Write("found/" + name, "payload " + name);
    const int row = window.list.Add(name, 1);
    window.list.SetSubItem(row, 1, file.string());
    window.list.SetSubItem(row, 2, "Virus File");
    window.list.SetFile(row, platform::DetectedFile{file, platform::IdentifyFile(file)});
    window.list.SetChecked(row, ticked);
    return file;
  }
  // A detection through the signature match, as the scanner makes it.
  fs::path Detect(const std::string& name) {
    const fs::path file = dir.Write("scanned/" + name, "x");
    // CheckFile only matches once signatures are loaded, so tests that call Detect load main.db
    // first.
    window.slot.text = kEntryHash;
    EXPECT_TRUE(modDB::CheckFile(window, file));
    return file;
  }

  testsupport::TempDir dir;
  platform::MemoryWindow window;
  testsupport::FakeRuntime runtime;
  // The form is declared after the window and runtime it takes, since members are built in
  // declaration order.
  app::Form1 form{window, runtime};
};

// A leading '/' followed by S in either case is accepted whatever follows. A leading space, a
// backslash, a dash, a bare S or another letter is rejected.
TEST(Form1Switch, AcceptsSlashSInEitherCaseAndIgnoresTheRest) {
  const struct {
    const char* arguments;
    bool accepted;
  } cases[] = {
      {"/S", true},    {"/s", true},     {"/Silent", true}, {"/S more", true}, {"/sx", true},
      {"/Sfoo", true}, {"/S x y", true}, {"", false},       {"/", false},      {"S", false},
      {"-S", false},   {"/X", false},    {" /S", false},    {"\\S", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::Form1::AcceptsSwitch(c.arguments), c.accepted) << '"' << c.arguments << '"';
}

// A single signature line loads as one signature. With the switch, no message box appears and the
// window stays hidden while both timers run.
TEST_F(Form1Test, LoadWithTheSwitchStartsHiddenWithBothTimersRunning) {
  WriteSignatures(kEntryHash + ":Eicar\r\n");
  runtime.arguments = "/s";
  form.Form_Load();
  EXPECT_TRUE(runtime.boxes.empty());
  EXPECT_TRUE(window.watchTimer.enabled);
  EXPECT_TRUE(window.memoryTimer.enabled);
  EXPECT_FALSE(window.visible);
  EXPECT_NE(form.ShellWins, nullptr);
  EXPECT_EQ(modDB::state().table.SigCount, 1);
}

TEST_F(Form1Test, RejectedLoadShowsTheMessageThenEndsWithoutStarting) {
  // The folder exists so that only the switch can stop the load. If the form opened main.db, the
  // file would appear.
  fs::create_directories(dir.path() / "Signature");
  for (const char* arguments : {"", "/", "-S", "/X", "S"}) {
    // The same form is reused for every argument, so the boxes are cleared each round and exactly
    // one is expected.
    runtime.boxes.clear();
    runtime.arguments = arguments;
    try {
      form.Form_Load();
      ADD_FAILURE() << "did not end for \"" << arguments << '"';
    } catch (const Ended& e) {
      EXPECT_NE(e.status, 0);
    }
    ASSERT_EQ(runtime.boxes.size(), 1u);
    EXPECT_EQ(runtime.boxes[0].first, "Invalid Parameter!");
    EXPECT_EQ(runtime.boxes[0].second, "Velmorix");
    EXPECT_FALSE(window.watchTimer.enabled);
    EXPECT_EQ(form.ShellWins, nullptr);
    // The signature file was never opened (opening would create it).
    EXPECT_FALSE(fs::exists(dir.path() / "Signature/main.db"));
  }
}

TEST_F(Form1Test, InitFailuresLeaveWhatWasSetUpBefore) {
  const struct {
    const char* what;
    bool factoryFails;
    bool signatureFolder;
    bool timerRunning;
    bool shellWindows;
  } cases[] = {
      {"shell window collection fails", true, true, false, false},
      {"Signature folder missing", false, false, true, true},
      {"signature file missing in its folder", false, true, true, true},
  };
  // A null shell-window collection leaves the timer off. A missing Signature folder or file still
  // starts everything, with zero signatures and no message box.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // modDB is shared across cases, so it is reset to make the zero count belong to this case.
    modDB::Reset();
    platform::MemoryWindow fresh;
    app::Form1 f(fresh, runtime);
    testsupport::TempDir program;
    runtime.folder = program.path();
    if (c.signatureFolder) fs::create_directories(program.path() / "Signature");
    // Only the first case installs a failing factory. The others pass an empty one.
    if (c.factoryFails)
      platform::SetShellWindowsFactory([] { return std::unique_ptr<platform::ShellWindows>(); });
    else
      platform::SetShellWindowsFactory({});
    runtime.arguments = "/S";
    EXPECT_NO_THROW(f.Form_Load());
    EXPECT_TRUE(runtime.boxes.empty());
    EXPECT_EQ(fresh.watchTimer.enabled, c.timerRunning);
    EXPECT_EQ(f.ShellWins != nullptr, c.shellWindows);
    EXPECT_EQ(modDB::state().table.SigCount, 0);
  }
}

// The session's claim comes after the switch and before anything starts: a
// start that handed over (or found the session's monitor not answering)
// ends with 0 having loaded nothing; one that has the session, or none to
// claim, or whose claim failed, starts as before.
TEST_F(Form1Test, LoadClaimsTheSessionAfterTheSwitchAndEndsWhenAnotherMonitorHasIt) {
  using platform::SessionClaim;
  // Field claims is the number of claimer calls expected. The expected status is 0 for a handover
  // or an unanswered owner, 1 for a rejected switch (no claim made), and -1 when Form_Load returns
  // normally.
  const struct {
    const char* what;
    const char* arguments;
    SessionClaim claim;
    bool fails;
    int claims;
    bool ends;
  } cases[] = {
      {"claimed", "/S", SessionClaim::Claimed, false, 1, false},
      {"no session", "/S", SessionClaim::NoSession, false, 1, false},
      {"claim fails", "/S", SessionClaim::Claimed, true, 1, false},
      {"handed over", "/S", SessionClaim::HandedOver, false, 1, true},
      {"owner does not answer", "/s", SessionClaim::Unanswered, false, 1, true},
      {"without the switch", "", SessionClaim::HandedOver, false, 0, true},
  };
  WriteSignatures(kEntryHash + ":Eicar\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    modDB::Reset();
    runtime.boxes.clear();
    platform::MemoryWindow fresh;
    app::Form1 f(fresh, runtime);
    int claims = 0;
    platform::HandOverHandler handler;
    // The claimer keeps the handler the form passes in. With fails set it calls platform::Fail
    // after storing it, and the load is still expected to start.
    platform::SetSessionClaimer([&](platform::HandOverHandler h) {
      ++claims;
      handler = std::move(h);
      if (c.fails) platform::Fail("no bus");
      return c.claim;
    });
    runtime.arguments = c.arguments;
    int status = -1;
    try {
      f.Form_Load();
    } catch (const Ended& e) {
      status = e.status;
    }
    // The lambda captures this iteration's locals by reference, so it is removed before they go
    // out of scope.
    platform::SetSessionClaimer({});
    EXPECT_EQ(claims, c.claims);
    // Worked cases: "without the switch" ends with claims 0, so 1. "handed over" ends with 0.
    // "claimed" never ends, so -1.
    EXPECT_EQ(status, c.ends ? (c.claims == 0 ? 1 : 0) : -1);
    EXPECT_EQ(runtime.boxes.size(), c.claims == 0 ? 1u : 0u) << "the switch is checked first";
    EXPECT_EQ(fresh.watchTimer.enabled, !c.ends);
    EXPECT_EQ(modDB::state().table.SigCount, c.ends ? 0 : 1);
    // What the backend calls at a later start is the form's own.
    if (handler) {
      // A row is added first because a later start shows the window only when the list has rows.
      fresh.list.Add("found", 1);
      handler();
      EXPECT_TRUE(fresh.visible);
    }
  }
}

// A later start brings the window up as a detection would, with rows only.
TEST_F(Form1Test, ASecondStartShowsTheWindowOnlyWithRows) {
  form.SecondStart();
  EXPECT_FALSE(window.visible) << "an empty list is no alert";
  EXPECT_EQ(window.shows, 0);

  AddRow("a", true);
  form.SecondStart();
  EXPECT_TRUE(window.visible);
  // "Clean Check" hid it with its row kept: the row brings it up again.
  form.Command1_Click();
  ASSERT_FALSE(window.visible);
  form.SecondStart();
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(window.shows, 2);

  // "Ignore" emptied the list.
  form.kvbutton1_Click();
  form.SecondStart();
  EXPECT_FALSE(window.visible);
}

TEST_F(Form1Test, CheckAllTicksEveryRowOnEveryClick) {
  form.Check1_Click();  // an empty list: nothing to tick, no failure
  EXPECT_EQ(window.list.Count(), 0);

  AddRow("a");
  AddRow("b", true);
  AddRow("c");
  form.Check1_Click();
  for (const auto& row : window.list.rows) EXPECT_TRUE(row.checked) << row.text;

  // The user clears a row; the click that clears the box ticks it again.
  window.list.SetChecked(2, false);
  form.Check1_Click();
  for (const auto& row : window.list.rows) EXPECT_TRUE(row.checked) << row.text;
}

TEST_F(Form1Test, CleanCheckWithoutTickedRowsDeletesNothingAndStaysShown) {
  // Neither row is ticked, so both files survive and the window stays shown.
  const fs::path a = AddRow("a"), b = AddRow("b");
  window.visible = true;
  form.Command1_Click();
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
}

TEST_F(Form1Test, CleanCheckDeletesTickedFilesHidesAndKeepsEveryRow) {
  const fs::path a = AddRow("a", true), b = AddRow("b"), c = AddRow("c", true);
  // Clean Check leaves the counter caption untouched even though it deletes two files.
  window.counter.caption = "3";
  window.visible = true;
  form.Command1_Click();
  EXPECT_FALSE(window.visible);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_FALSE(fs::exists(c));
  ASSERT_EQ(window.list.Count(), 3);
  EXPECT_TRUE(window.list.Checked(1));
  EXPECT_FALSE(window.list.Checked(2));
  EXPECT_TRUE(window.list.Checked(3));
  EXPECT_EQ(window.counter.caption, "3");

  // A second click on the same rows meets files that are gone: silent.
  window.visible = true;
  EXPECT_NO_THROW(form.Command1_Click());
  EXPECT_FALSE(window.visible);
}

TEST_F(Form1Test, CleanCheckDeletesTheDetectedFileNotWhatTheRowDisplays) {
  const fs::path detected = AddRow("detected", true);
  const fs::path shown = dir.Write("found/shown", "innocent");
  // Column 1 now names an innocent file. Only the attached detected file may be deleted.
  window.list.SetSubItem(1, 1, shown.string());
  form.Command1_Click();
  EXPECT_FALSE(fs::exists(detected));
  EXPECT_TRUE(fs::exists(shown));
}

TEST_F(Form1Test, CleanCheckThenTheNextDetectionShowsOldAndNewRows) {
  // The signature name carries a "|remark" part, which still matches.
  WriteSignatures(kEntryHash + ":Eicar|remark\r\n");
  modDB::LoadSignatures(dir.path() / "Signature/main.db");
  Detect("one");
  Detect("two");
  window.list.SetChecked(1, true);
  form.Command1_Click();
  EXPECT_FALSE(window.visible);
  Detect("three");
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(window.list.Count(), 3);
  // Rows kept by Clean Check still count, so the counter reaches 3 and the new row arrives
  // unticked.
  EXPECT_EQ(window.counter.caption, "3");
  EXPECT_FALSE(window.list.Checked(3));
}

TEST_F(Form1Test, IgnoreReleasesHidesAndEmptiesButKeepsTheCounter) {
  // An empty list: nothing to release, the window still hides.
  window.visible = true;
  form.kvbutton1_Click();
  EXPECT_FALSE(window.visible);
  EXPECT_EQ(window.list.Count(), 0);

  WriteSignatures(kEntryHash + ":Eicar\r\n");
  modDB::LoadSignatures(dir.path() / "Signature/main.db");
  Detect("one");
  Detect("two");
  // The held count is kept only for the failure message.
  const std::int32_t held = modLock::state().LockedCount;
  form.kvbutton1_Click();
  EXPECT_FALSE(window.visible);
  EXPECT_EQ(window.list.Count(), 0);
  EXPECT_EQ(modLock::state().LockedCount, 0) << "held before: " << held;
  EXPECT_EQ(window.counter.caption, "2");  // stale, and hidden

  Detect("three");
  // With the list emptied, the next detection restarts the counter at 1 and shows the window.
  EXPECT_EQ(window.counter.caption, "1");
  EXPECT_TRUE(window.visible);
}

// Whether a reader of this process can open the file, as the fingerprint would.
bool Readable(const fs::path& p) {
  clsFile f;
  // A handle above zero means the open succeeded. It is closed at once so the check itself holds
  // nothing.
  const auto h = f.VbOpenFile(p, 1, 4);
  if (h > 0) f.VbCloseFile(h);
  return h > 0;
}

TEST_F(Form1Test, UnloadReleasesEveryHeldFileHidesAndLeavesTheCancelFlag) {
  WriteSignatures(kEntryHash + ":Eicar\r\n");
  modDB::LoadSignatures(dir.path() / "Signature/main.db");
  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    // Names differ per flag so the second round detects new files. Rows from the first round
    // remain in the list.
    const fs::path held[] = {Detect("one" + std::to_string(flag)), Detect("two" + std::to_string(flag))};
    for (const auto& file : held) ASSERT_FALSE(Readable(file)) << file << " is not held";
    window.visible = true;
    const int rows = window.list.Count();
    int cancel = flag;
    form.Form_Unload(cancel);
    // Unload leaves the cancel value as it came in, whether 0 or 1.
    EXPECT_EQ(cancel, flag);
    EXPECT_FALSE(window.visible);
    EXPECT_EQ(window.list.Count(), rows);  // rows go with the window, not before
    for (const auto& file : held) EXPECT_TRUE(Readable(file)) << file << " is still held";
    EXPECT_EQ(modLock::state().LockedCount, 0);
  }
}

TEST_F(Form1Test, ResizeForcesTheOuterSizeAndSkipsWhatFails) {
  form.Form_Resize();
  // The outer size is forced to 5730 by 8580 twips.
  EXPECT_EQ(window.heightTwips, 5730);
  EXPECT_EQ(window.widthTwips, 8580);

  window.heightTwips = window.widthTwips = 0;
  // While minimized, the sizes stay as set and no failure escapes.
  window.minimized = true;
  EXPECT_NO_THROW(form.Form_Resize());
  EXPECT_EQ(window.heightTwips, 0);
  EXPECT_EQ(window.widthTwips, 0);
}

// The 16-bit counters: 32,766 rows work; the 32,767th makes the counter step
// past its last value after the last row; a larger count fails at once.
TEST_F(Form1Test, RowCountersFailPastTheirSixteenBitRange) {
  const struct {
    int rows;
    bool fails;
    int tickedAfter;
  } cases[] = {{32766, false, 32766}, {32767, true, 32767}, {32768, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    // Fresh default rows start unticked, so the ticked count shows how far the walk got.
    window.list.rows.assign(static_cast<std::size_t>(c.rows), {});
    if (c.fails)
      EXPECT_THROW(form.Check1_Click(), platform::Failure);
    else
      EXPECT_NO_THROW(form.Check1_Click());
    int ticked = 0;
    for (const auto& row : window.list.rows) ticked += row.checked ? 1 : 0;
    EXPECT_EQ(ticked, c.tickedAfter);

    // Clean Check over unticked rows walks the same counter.
    for (auto& row : window.list.rows) row.checked = false;
    if (c.fails)
      EXPECT_THROW(form.Command1_Click(), platform::Failure);
    else
      EXPECT_NO_THROW(form.Command1_Click());
  }
}

}  // namespace
