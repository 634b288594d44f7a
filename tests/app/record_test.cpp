// The record's entries as the core makes them: one per event, at the point
// where the event happens, with its fields.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/Form1.h"
#include "contain/modLock.h"
#include "detect/modDB.h"
#include "detect/modMei.h"
#include "platform/codepage.h"
#include "platform/event_log.h"
#include "platform/failure.h"
#include "platform/fileinfo.h"
#include "platform/memory_window.h"
#include "platform/utf8.h"
#include "platform/win32_file_api.h"
#include "support/fake_runtime.h"
#include "support/modules.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::EventKind;

// The same string serves as the first table entry's key, as the fingerprint handed to CheckFile,
// and as the window slot's text, so a detection made by Detect matches that entry.
const std::string kEntryHash = "0079914R102910492019018";

// Collects every event the core writes, in order, so a test can drain the list with Taken and
// compare it against what it expects.
class FakeLog final : public platform::EventLog {
 public:
  // The mutex is the one Taken locks, so a drain and a write never touch the vector at the same
  // time.
  void Write(const platform::Event& event) override {
    const std::lock_guard lock(mutex);
    events.push_back(event);
  }
  std::mutex mutex;
  std::vector<platform::Event> events;
};

// Gives every value of the fields with that name, in their order. A name may repeat: the Ignore
// entry carries one VELMORIX_PATH per row.
std::vector<std::string> Values(const platform::Event& e, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& f : e.fields)
    if (f.name == name) out.push_back(f.value);
  return out;
}

// Expects exactly one field with that name. When there is none, it returns "(none)" so that the
// caller's comparison fails with a readable value. When there are several, it returns the first
// after the expectation has failed.
std::string Value(const platform::Event& e, const std::string& name) {
  const auto all = Values(e, name);
  EXPECT_EQ(all.size(), 1u) << name;
  return all.empty() ? std::string("(none)") : all.front();
}

class RecordTest : public testsupport::ModulesTest {
 protected:
  // The runtime is installed and pointed at the temporary folder before the log, so the log sees
  // only events from the test itself.
  void SetUp() override {
    ModulesTest::SetUp();
    platform::SetRuntime(&runtime);
    runtime.folder = dir.path();
    platform::SetEventLog(&log);
  }
  void TearDown() override {
    ModulesTest::TearDown();  // releases the holds while the log is there
    // The log is a fixture member, so the global is cleared here; otherwise it would keep pointing
    // at this fixture after the test ends.
    platform::SetEventLog(nullptr);
  }

  // Writes the table at the relative path that Signatures gives as an absolute path, so the
  // expected VELMORIX_SOURCE matches the file that iniT reads.
  void WriteSignatures(const std::string& text) { dir.Write("Signature/main.db", text); }
  fs::path Signatures() const { return dir.path() / "Signature" / "main.db"; }

  // A detection as the scan makes it: the file as its fingerprint read it.
  // `name` is UTF-8.
  fs::path Detect(const std::string& name) {
    // The UTF-8 bytes become a u8string before the path is built, so names such as the
    // right-to-left override reach the file system as written.
    const fs::path file =
        dir.Write(fs::path("scanned") / fs::path(std::u8string(name.begin(), name.end())), "x");
    // The identity is read now, at detection. A file later put under the same name has another
    // identity, and Clean Check then refuses to delete it.
    modMei::Fingerprinted read{kEntryHash, platform::DetectedFile{file, platform::IdentifyFile(file)},
                               nullptr};
    window.slot.text = kEntryHash;
    // The Detected and Held entries come from this call, one of each.
    EXPECT_TRUE(modDB::CheckFile(window, file, &read));
    return file;
  }

  std::vector<platform::Event> Taken() {
    const std::lock_guard lock(log.mutex);
    // Swaps an empty vector in and returns what was recorded. Calling it just to throw the result
    // away clears the events of setup steps before the step under test.
    return std::exchange(log.events, {});
  }

  testsupport::TempDir dir;
  platform::MemoryWindow window;
  testsupport::FakeRuntime runtime;
  app::Form1 form{window, runtime};
  FakeLog log;
};

// Each event of the core: the kinds it records, in order, and the fields
// each entry must carry (name, value).
TEST_F(RecordTest, EachEventIsOneEntryOfItsKindWithItsFields) {
  // Two entries give VELMORIX_ENTRIES "2". The text after '|' is not part of the shown name, which
  // is expected as "Eicar".
  WriteSignatures("[Velmorix signatures]\r\n" + kEntryHash +
                  ":Eicar|extra\r\nFFFF79914R102910492019018:Other\r\n");
  const fs::path sigs = Signatures();
  const std::string sigsShown = platform::PathToDisplay(sigs);
  // Filled by the case actions. The expected-value lambdas capture pointers to these, so paths and
  // identities are read after the act, not when the table is built.
  fs::path held, kept;

  struct Entry {
    EventKind kind;
    // Each expected value is a function, evaluated only when that entry is checked.
    std::vector<std::pair<std::string, std::function<std::string()>>> fields;
  };
  struct Case {
    const char* what;
    std::function<void()> act;
    std::vector<Entry> entries;
  };
  // Returns the device or the inode of *p, read at the moment the check runs.
  auto identityOf = [](const fs::path* p, bool inode) {
    return [p, inode] {
      const platform::FileIdentity id = platform::IdentifyFile(*p);
      return std::to_string(inode ? id.inode : id.device);
    };
  };
  auto text = [](std::string s) { return [s] { return s; }; };
  auto shown = [](const fs::path* p) { return [p] { return platform::PathToDisplay(*p); }; };

  // The cases run in order and share state. The file held in the second case is refused in the
  // third and deleted in the fourth.
  const Case cases[] = {
      {"the signature file read at start",
       [&] { form.iniT(); },
       {{EventKind::SignaturesLoaded,
         {{"VELMORIX_SOURCE", text(sigsShown)}, {"VELMORIX_ENTRIES", text("2")}}}}},
      {"a detection, then its hold",
       [&] { held = Detect("eicar.com"); },
       {{EventKind::Detected,
         {{"VELMORIX_PATH", shown(&held)},
          {"VELMORIX_SIGNATURE", text("Eicar")},
          {"VELMORIX_FINGERPRINT", text(kEntryHash)},
          {"VELMORIX_DEVICE", identityOf(&held, false)},
          {"VELMORIX_INODE", identityOf(&held, true)}}},
        {EventKind::Held,
         {{"VELMORIX_PATH", shown(&held)},
          {"VELMORIX_HELD", text("1")},
          {"VELMORIX_DEVICE", identityOf(&held, false)},
          {"VELMORIX_INODE", identityOf(&held, true)}}}}},
      {"the same file again: the monitor's own hold refuses its open",
       [&] { modLock::LockFile(held); },
       {{EventKind::HoldRefused,
         {{"VELMORIX_PATH", shown(&held)},
          {"VELMORIX_REFUSED_BY", text("monitor")},
          {"VELMORIX_REASON", text("the monitor cannot open it")}}}}},
      {"Clean Check of a file that is no longer the detected one, and of one that is",
       [&] {
         kept = Detect("second.com");
         // Releases the holds so the monitor's own open neither blocks the rename below nor the
         // delete.
         modLock::UnlockAll();
         // Made before the old one goes, so that it cannot reuse its inode.
         std::ofstream(kept.string() + ".new") << "another file under the name";
         // Replaces second.com under its old name. Row 2 then names a file whose identity differs
         // from the detected one, so it is kept and recorded as NotDeleted.
         fs::rename(kept.string() + ".new", kept);
         window.lv().SetChecked(1, true);
         window.lv().SetChecked(2, true);
         // Drops the Detected and Held entries from the detection above, so only the two delete
         // entries are compared.
         Taken();
         form.Command1_Click();
       },
       {{EventKind::Deleted,
         {{"VELMORIX_PATH", shown(&held)},
          {"VELMORIX_SIGNATURE", text("Eicar")},
          {"VELMORIX_DELETED", text("1")}}},
        {EventKind::NotDeleted,
         {{"VELMORIX_PATH", shown(&kept)},
          {"VELMORIX_SIGNATURE", text("Eicar")},
          {"VELMORIX_DELETED", text("0")}}}}},
      {"Ignore, with two rows and one held file",
       [&] {
         window.lv().Clear();
         held = Detect("third.com");
         Detect("fourth.com");
         // Releases the second hold by hand and fixes the count, leaving one hold for two rows:
         // VELMORIX_RELEASED "1", VELMORIX_ROWS "2".
         modLock::UnlockFile(modLock::state().LockedHandles[1]);
         modLock::state().LockedHandles[1] = 0;
         modLock::state().LockedCount = 1;
         Taken();
         form.kvbutton1_Click();
       },
       {{EventKind::Ignored, {{"VELMORIX_RELEASED", text("1")}, {"VELMORIX_ROWS", text("2")}}}}},
      {"a signature file that fails the load",
       [&] {
         // A table with no carriage return at all makes iniT throw, and it still records a
         // SignaturesRefused entry with the reason.
         WriteSignatures("[Velmorix signatures] without a line end");
         EXPECT_THROW(form.iniT(), platform::Failure);
       },
       {{EventKind::SignaturesRefused,
         {{"VELMORIX_SOURCE", text(sigsShown)},
          {"VELMORIX_REASON", text("Subscript out of range: no line end (carriage return) at all")}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    const std::vector<platform::Event> got = Taken();
    // The count is asserted, not just expected, so the loop below never indexes past the end of
    // either list.
    ASSERT_EQ(got.size(), c.entries.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.entries[i].kind) << "entry " << i;
      for (const auto& [name, value] : c.entries[i].fields) EXPECT_EQ(Value(got[i], name), value()) << name;
      // Every entry, of any kind, also names the current user and carries a non-empty message.
      EXPECT_EQ(Value(got[i], "VELMORIX_USER"), platform::DisplayText(platform::CurrentUserName()));
      EXPECT_FALSE(got[i].message.empty());
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "scanned" / "eicar.com")) << "Clean Check deleted it";
  EXPECT_TRUE(fs::exists(kept)) << "the other file under the name is kept";
}

TEST_F(RecordTest, IgnoreNamesEveryRowsPath) {
  WriteSignatures("[Velmorix signatures]\r\n" + kEntryHash + ":Eicar\r\n");
  form.iniT();
  const fs::path a = Detect("a.com");
  // Drops a's entries, so `held` holds b's Detected entry followed by its Held entry.
  Taken();
  const fs::path b = Detect("b.com");
  const auto held = Taken();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(Value(held[1], "VELMORIX_HELD"), "2") << "files held now";
  form.kvbutton1_Click();
  const auto got = Taken();
  ASSERT_EQ(got.size(), 1u);
  // One Ignore entry lists each row's path, in row order.
  EXPECT_EQ(Values(got[0], "VELMORIX_PATH"),
            (std::vector<std::string>{platform::PathToDisplay(a), platform::PathToDisplay(b)}));
  EXPECT_EQ(Value(got[0], "VELMORIX_RELEASED"), "2");
}

// The path as the user is shown it: escaped, and whole however long.
TEST_F(RecordTest, PathsAreEscapedAsShownAndNeverCut) {
  WriteSignatures("[Velmorix signatures]\r\n" + kEntryHash + ":Eicar\r\n");
  form.iniT();
  const struct {
    const char* what;
    std::string name;
    std::string shownEnd;
  } cases[] = {
      {"a right-to-left override", "invoice\u202Efdp.exe", "invoice\\u202Efdp.exe"},
#ifndef _WIN32  // no Windows name holds one
      {"a line break", "two\nlines.com", "two\\u000Alines.com"},
#endif
      {"a long name", std::string(200, 'n') + ".com", std::string(200, 'n') + ".com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears whatever a previous case left, so got[0] is this detection's Detected entry.
    Taken();
    const fs::path file = Detect(c.name);
    const auto got = Taken();
    ASSERT_FALSE(got.empty());
    const std::string path = Value(got[0], "VELMORIX_PATH");
    EXPECT_EQ(path, platform::PathToDisplay(file));
    // The 200-character name must come back whole at the end of the path, and within the message
    // too.
    ASSERT_GE(path.size(), c.shownEnd.size());
    EXPECT_EQ(path.substr(path.size() - c.shownEnd.size()), c.shownEnd);
    EXPECT_NE(got[0].message.find(c.shownEnd), std::string::npos) << got[0].message;
    EXPECT_EQ(got[0].message.find('\n'), std::string::npos);
  }
}

// Clean Check's entry says what became of the file, also where the delete
// found it under another name or could not remove it.
TEST_F(RecordTest, CleanChecksEntrySaysWhetherTheFileWentAway) {
  WriteSignatures("[Velmorix signatures]\r\n" + kEntryHash + ":Eicar\r\n");
  form.iniT();
  namespace w = platform::win32api;
  const struct {
    const char* what;
    std::function<w::HANDLE(const fs::path&)> before;  // gives an open to close afterwards, or 0
    EventKind kind;
    bool gone;
  } cases[] = {
      {"renamed in its folder since",
       [](const fs::path& p) {
         // Moved to ".part" in the same folder. The test expects a Deleted entry with neither name
         // left, so the delete follows the file to its new name.
         fs::rename(p, p.string() + ".part");
         return w::HANDLE{0};
       },
       EventKind::Deleted, true},
      {"opened by the monitor sharing no delete",
       [](const fs::path& p) {
         // The open shares read only, not delete, so the removal fails and the entry is
         // NotDeleted. The handle is closed after the click.
         return w::CreateFileW(p.c_str(), w::GENERIC_READ, w::FILE_SHARE_READ, nullptr, w::OPEN_EXISTING,
                               w::FILE_ATTRIBUTE_NORMAL, 0);
       },
       EventKind::NotDeleted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window.lv().Clear();
    // The first seven characters of the case text give each case its own file name.
    const fs::path file = Detect(std::string(c.what).substr(0, 7) + ".com");
    // Without this, the monitor's own hold would stand in the way of the rename and the delete.
    modLock::UnlockAll();
    const w::HANDLE open = c.before(file);
    window.lv().SetChecked(1, true);
    Taken();
    form.Command1_Click();
    if (open > 0) w::CloseHandle(open);
    const auto got = Taken();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, c.kind);
    EXPECT_EQ(Value(got[0], "VELMORIX_PATH"), platform::PathToDisplay(file));
    // "Gone" means the file exists under neither its old name nor its ".part" name.
    EXPECT_EQ(!fs::exists(file) && !fs::exists(file.string() + ".part"), c.gone);
  }
}

TEST_F(RecordTest, AFullLockTableIsARefusedHold) {
  std::vector<fs::path> files;
  // Writes kSlots + 1 files: one for each slot and one more.
  for (int i = 0; i <= modLock::kSlots; ++i) files.push_back(dir.Write("many/" + std::to_string(i), "x"));
  for (int i = 0; i < modLock::kSlots; ++i)
    ASSERT_TRUE(modLock::LockFile(files[static_cast<std::size_t>(i)]));
  Taken();
  EXPECT_FALSE(modLock::LockFile(files.back()));
  const auto got = Taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, EventKind::HoldRefused);
  // The expected reason states 301 holds, so this test requires kSlots to be 301.
  EXPECT_EQ(Value(got[0], "VELMORIX_REASON"), "all 301 holds are taken");
}

TEST_F(RecordTest, NothingIsRecordedWithoutALog) {
  // Cleared before any event, so the loading, the detection and the hold below all run with no log
  // installed.
  platform::SetEventLog(nullptr);
  WriteSignatures("[Velmorix signatures]\r\n" + kEntryHash + ":Eicar\r\n");
  form.iniT();
  Detect("quiet.com");
  EXPECT_TRUE(Taken().empty());
}

}  // namespace
