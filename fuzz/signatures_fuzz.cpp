// The signature file's bytes: the load must end in a table or a failure that
// leaves it empty, and the match must give what a search of the entries in
// order gives, with every hold released again by UnlockAll.
#include <algorithm>
#include <cstdint>
#include <string>

#include "contain/modLock.h"
#include "detect/modDB.h"
#include "fuzz_support.h"
#include "platform/failure.h"
#include "platform/memory_window.h"
#include "platform/window.h"

namespace {

struct World {
  fuzzsupport::Scratch scratch;
  std::filesystem::path db, held;
  platform::MemoryWindow window;
  int freeFd = -1;
  World() {
    std::filesystem::create_directory(scratch.root() / "Signature");
    db = scratch.root() / "Signature" / "main.db";
    held = scratch.root() / "sample.bin";
    fuzzsupport::WriteFile(held, "sample");
    freeFd = fuzzsupport::LowestFreeDescriptor();
  }
};

// The first entry equal to the fingerprint, as the match's plain search finds it.
int FirstEqual(const modDB::SignatureTable& t, const std::string& fingerprint) {
  for (int j = 1; j <= t.SigCount; ++j)
    if (t.SigHash[static_cast<std::size_t>(j)] == fingerprint) return j;
  return 0;
}

void Check(World& w, const std::string& fingerprint) {
  const modDB::SignatureTable& t = modDB::state().table;
  const int expected = FirstEqual(t, fingerprint);
  w.window.slot.text = fingerprint;
  const int rowsBefore = w.window.list.Count();
  bool hit = false, failed = false;
  try {
    hit = modDB::CheckFile(w.window, w.held);
  } catch (const platform::Failure&) {
    failed = true;  // an entry with an empty name cannot be reported
  }
  if (expected == 0 && (hit || failed)) fuzzsupport::Broken("a fingerprint no entry holds was reported");
  if (expected != 0 && !hit && !failed) fuzzsupport::Broken("a listed fingerprint was missed");
  if (expected == 0) return;
  const std::string& name = t.SigName[static_cast<std::size_t>(expected)];
  if (failed != name.empty()) fuzzsupport::Broken("a report failed for a reason other than an empty name");
  if (failed) {
    if (w.window.list.Count() != rowsBefore) fuzzsupport::Broken("a failed report left a row");
    return;
  }
  if (modDB::state().work.matchIndex != expected) fuzzsupport::Broken("the match stopped at the wrong entry");
  const auto& row = w.window.list.rows.back();
  if (row.text != name.substr(0, name.find('|'))) fuzzsupport::Broken("the row shows the wrong name");
  if (w.window.counter.caption != std::to_string(w.window.list.Count()))
    fuzzsupport::Broken("the counter is wrong");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  const std::string_view bytes = fuzzsupport::Bytes(data, size);
  fuzzsupport::WriteFile(w.db, bytes);
  modDB::Reset();
  w.window.list.Clear();

  bool loaded = true;
  try {
    modDB::LoadSignatures(w.db);
  } catch (const platform::Failure&) {
    loaded = false;
  }
  const modDB::SignatureTable& t = modDB::state().table;
  const long long returns = std::count(bytes.begin(), bytes.end(), '\r');
  if (!loaded && t.SigCount != 0) fuzzsupport::Broken("a failed load left entries");
  if (loaded && t.SigCount != returns - 1)
    fuzzsupport::Broken("the entry count is not the line ends minus one");
  if (loaded && t.SigHash.size() != static_cast<std::size_t>(t.SigCount) + 1)
    fuzzsupport::Broken("the table's arrays do not match its count");

  // A few fingerprints of the table (first, last, one between) and that of
  // every empty file.
  const int count = t.SigCount;
  for (const int j : {1, count, count / 2 + 1})
    if (j >= 1 && j <= count) Check(w, t.SigHash[static_cast<std::size_t>(j)]);
  Check(w, "0079914R102910492019018");

  modLock::UnlockAll();
  if (modLock::state().LockedCount != 0) fuzzsupport::Broken("UnlockAll left handles in the table");
  if (fuzzsupport::LowestFreeDescriptor() != w.freeFd) fuzzsupport::Broken("a descriptor outlived the input");
  return 0;
}
