#include "detect/modDB.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>

#include "contain/modLock.h"
#include "detect/modFile.h"
#include "platform/codepage.h"
#include "platform/event_log.h"
#include "platform/failure.h"
#include "platform/file_open.h"
#include "platform/fileinfo.h"
#include "platform/runtime.h"

namespace modDB {

namespace {

// Cuts at every separator into `pieces`; an empty text gives no pieces at
// all. The strings `pieces` held are written over, so that a load after
// another, and each line after the one before, reuse their room.
void Split(std::string_view text, char separator, std::vector<std::string>& pieces) {
  std::size_t n = 0;
  const auto put = [&](std::string_view piece) {
    if (n < pieces.size())
      pieces[n].assign(piece);
    else
      pieces.emplace_back(piece);
    ++n;
  };
  if (!text.empty()) {
    for (std::size_t start = 0;;) {
      const std::size_t at = text.find(separator, start);
      if (at == std::string_view::npos) {
        put(text.substr(start));
        break;
      }
      put(text.substr(start, at - start));
      start = at + 1;
    }
  }
  pieces.resize(n);
}

// The text is UTF-8 from the code page, so one character may be several bytes.
std::string WithoutFirstCharacter(const std::string& field) {
  if (field.empty()) return {};
  const auto lead = static_cast<unsigned char>(field[0]);
  const std::size_t width = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
  return width >= field.size() ? std::string() : field.substr(width);
}

std::string Line(int piece) { return "line " + std::to_string(piece + 1); }

}  // namespace

State& state() {
  static State s;
  return s;
}

void Reset() { state() = State{}; }

void LoadSignatures(const std::filesystem::path& path, const std::function<std::string()>& read) {
  State& s = state();
  WorkingRecord& w = s.work;
  // Filled beside the table in use, which the match goes on reading until
  // this one is whole.
  SignatureTable t;
  try {
    w.separator.assign(1, '\r');  // not = "\r": GCC 12 warns falsely (-Wrestrict) at -O3
    w.text = read();
    Split(w.text, w.separator[0], w.lines);

    const long long pieces = static_cast<long long>(w.lines.size());
    if (pieces - 2 > std::numeric_limits<std::int16_t>::max())
      platform::Fail("Overflow: too many entries (" + std::to_string(pieces - 2) + ", at most 32766)");
    w.entryCount = pieces - 2;
    if (w.entryCount < 0)
      platform::Fail(w.text.empty() ? "Subscript out of range: the file is empty"
                                    : "Subscript out of range: no line end (carriage return) at all");

    const std::size_t size = static_cast<std::size_t>(w.entryCount.value()) + 1;
    t.SigHash.assign(size, std::string());
    t.SigName.assign(size, std::string());

    for (w.loadIndex = 1; w.loadIndex <= w.entryCount;) {
      const int i = w.loadIndex;
      Split(w.lines[static_cast<std::size_t>(i)], ':', w.fields);
      if (w.fields.empty()) platform::Fail("Subscript out of range: empty line at " + Line(i));
      t.SigHash[static_cast<std::size_t>(i)] = WithoutFirstCharacter(w.fields[0]);
      if (w.fields.size() < 2) {
        const bool blank = w.fields[0] == "\n";
        platform::Fail(blank ? "Subscript out of range: empty line at " + Line(i)
                             : "Subscript out of range: no \":\" on " + Line(i));
      }
      t.SigName[static_cast<std::size_t>(i)] = w.fields[1];
      // The 16-bit load index cannot step past its last value.
      if (w.loadIndex.value() == std::numeric_limits<std::int16_t>::max())
        platform::Fail("Overflow: too many entries (32767, at most 32766)");
      ++w.loadIndex;
    }

    t.index.reserve(static_cast<std::size_t>(w.entryCount.value()));
    for (int i = 1; i <= w.entryCount; ++i) t.index.try_emplace(t.SigHash[static_cast<std::size_t>(i)], i);
    t.SigCount = w.entryCount;
  } catch (const std::exception& e) {
    const int kept = s.table.SigCount;
    platform::Guarded([&] {
      platform::Warn("signatures not loaded from " + platform::PathToDisplay(path) + ": " + e.what() + "; " +
                     (kept > 0 ? "the " + std::to_string(kept) + " entries loaded before stay in use"
                               : "no signatures are in use"));
    });
    platform::Guarded([&] { platform::Record(platform::events::SignaturesRefused(path, e.what())); });
    throw;
  }
  // The same entries again (a file written over with what it held) find
  // nothing new: the shown folders are not walked once more for them.
  const bool same =
      t.SigCount == s.table.SigCount && t.SigHash == s.table.SigHash && t.SigName == s.table.SigName;
  s.table = std::move(t);
  if (!same) ++s.loads;
  platform::Guarded([&] { platform::Record(platform::events::SignaturesLoaded(path, s.table.SigCount)); });
}

void LoadSignatures(const std::filesystem::path& path) {
  LoadSignatures(path, [&] { return modFile::ReadFileText(path); });
}

void WatchSignatures(const std::filesystem::path& path) {
  State& s = state();
  s.watch.reset();
  s.source = path;
  s.watch = platform::WatchSignatureFile(path);
}

bool TakeNewSignatures() {
  State& s = state();
  if (!s.watch) return false;
  platform::SignatureFileRead file;
  if (!s.watch->Take(file)) return false;
  LoadSignatures(s.source, [&] {
    if (!file.read) platform::Fail(file.failure);
    return modFile::FileText(file.bytes);
  });
  return true;
}

std::uint64_t Loads() { return state().loads; }

namespace {

// The row that carries the file `identity`; 0 where none does.
int RowOf(platform::ListView& lv, const platform::FileIdentity& identity) {
  const platform::Int16 n = lv.Count();
  for (platform::Int16 i = 1; i <= n; ++i)
    if (lv.File(i).identity == identity) return i;
  return 0;
}

void ShowAt(platform::ListView& lv, int row, const platform::DetectedFile& file) {
  lv.SetSubItem(row, 1, platform::PathToDisplay(file.path));
  lv.SetFile(row, file);
}

// `path` with `from` at its start replaced by `to`; nothing where it is
// neither `from` nor below it.
std::optional<std::filesystem::path> Rebased(const std::filesystem::path& path,
                                             const std::filesystem::path& from,
                                             const std::filesystem::path& to) {
  auto at = path.begin();
  for (auto f = from.begin(); f != from.end(); ++f, ++at)
    if (at == path.end() || *at != *f) return std::nullopt;
  std::filesystem::path out = to;
  for (; at != path.end(); ++at) out /= *at;
  return out;
}

}  // namespace

bool CheckFile(platform::AlertWindow& form, const std::filesystem::path& path,
               const modMei::Fingerprinted* of) {
  State& s = state();
  WorkingRecord& w = s.work;
  const SignatureTable& t = s.table;

  w.fingerprint = form.Text1().Text();
  const int bound = t.SigCount;
  const auto hit = t.index.find(w.fingerprint);
  // Same answer as a search of entries 1..SigCount for the first equal one.
  if (hit == t.index.end() || hit->second > bound) {
    w.matchIndex = bound + 1;
    return false;
  }
  w.matchIndex = hit->second;

  // Only what was fingerprinted of this very path speaks for it.
  const bool fingerprinted = of && of->file.identity.known && of->file.path == path;
  // A file renamed before its hold came is found again under its new name:
  // its row follows it rather than a second row being added.
  const int again = fingerprinted ? RowOf(form.lv(), of->file.identity) : 0;
  if (again > 0)
    ShowAt(form.lv(), again, of->file);
  else
    AddDetection(form, t.SigName[static_cast<std::size_t>(hit->second)], path, kStatus,
                 fingerprinted ? &of->file : nullptr);
  const int row = again > 0 ? again : form.lv().Count();
  platform::Guarded([&] {
    platform::Record(platform::events::Detection(form.lv().File(row), form.lv().Text(row), w.fingerprint));
  });
  form.Label3().SetCaption(std::to_string(form.lv().Count()));
  form.Show();
  // Hold only the file that was fingerprinted, through the folder it was
  // read in: whatever the name leads to by now (another file renamed over
  // it) is refused before it is held.
  if (fingerprinted) {
    const platform::FileAt at{of->folder, &of->file.identity};
    modLock::LockFile(std::filesystem::path(path), &at);
  } else {
    modLock::LockFile(std::filesystem::path(path));
  }
  return true;
}

void AddDetection(platform::AlertWindow& form, const std::string& name, const std::filesystem::path& path,
                  const std::string& status, const platform::DetectedFile* file) {
  // An empty name has no first part before "|" to take.
  if (name.empty()) platform::Fail("Subscript out of range: empty name");
  const std::string text = name.substr(0, name.find('|'));
  const int icon = form.ImageList1().ListImageIndex(1);
  platform::ListView& lv = form.lv();
  const int row = lv.Add(text, icon);
  lv.SetSubItem(row, 1, platform::PathToDisplay(path));
  lv.SetSubItem(row, 2, status);
  // The row keeps what was fingerprinted; a file detected without a
  // fingerprint of its own is identified by its name.
  lv.SetFile(row, file ? *file : platform::DetectedFile{path, platform::IdentifyFile(path)});
}

void FollowMove(platform::AlertWindow& form, const std::filesystem::path& from,
                const std::filesystem::path& to, const platform::FileIdentity& folder) {
  if (from.empty()) return;
  platform::ListView& lv = form.lv();
  const platform::Int16 n = lv.Count();
  for (platform::Int16 i = 1; i <= n; ++i) {
    platform::DetectedFile file = lv.File(i);
    const std::optional<std::filesystem::path> now = Rebased(file.path, from, to);
    if (!now) continue;
    // The file itself moved into another folder; a folder above it moved with it.
    if (*now == to) file.folder = folder;
    file.path = *now;
    ShowAt(lv, i, file);
  }
}

}  // namespace modDB
