#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detect/modMei.h"
#include "platform/file_identity.h"
#include "platform/int16.h"
#include "platform/signature_watch.h"
#include "platform/window.h"

namespace modDB {

inline constexpr const char* kStatus = "Virus File";

struct SignatureTable {
  SignatureTable() = default;
  // Moved whole, never copied: the index's keys are views of SigHash's own strings.
  SignatureTable(SignatureTable&&) = default;
  SignatureTable& operator=(SignatureTable&&) = default;
  SignatureTable(const SignatureTable&) = delete;
  SignatureTable& operator=(const SignatureTable&) = delete;

  std::vector<std::string> SigHash{std::string()};  // indices 0..SigCount, 0 unused
  std::vector<std::string> SigName{std::string()};
  platform::Int16 SigCount;
  // Fingerprint -> first entry holding it; built at the end of a good load.
  std::unordered_map<std::string_view, int> index;
};

struct WorkingRecord {
  std::string text;
  std::vector<std::string> lines;
  std::vector<std::string> fields;
  std::string separator;
  platform::Int16 loadIndex;
  platform::Int16 entryCount;
  platform::Int16 matchIndex;
  std::string fingerprint;
};

struct State {
  SignatureTable table;
  WorkingRecord work;
  // Tables taken in so far: who checked with an older one checks again.
  std::uint64_t loads = 0;
  std::filesystem::path source;  // the file watched
  std::unique_ptr<platform::SignatureWatch> watch;
};

State& state();
void Reset();

// The one load of the signature file, at start and for every file put in
// its place: `read` gives the file's text, which is cut by the same strict
// rules into a new table; only a load that runs to its end puts it in place
// of the one in use, whole. A file that fails leaves the table in use as it
// was and says why in one line; the failure passes to the caller.
void LoadSignatures(const std::filesystem::path& path, const std::function<std::string()>& read);
// The file at `path` read here and now (at start).
void LoadSignatures(const std::filesystem::path& path);
// From now on a new file renamed or written into the place of `path` is
// loaded while the monitor runs (where the platform can watch it).
void WatchSignatures(const std::filesystem::path& path);
// Between two files of a scan, and at a watch tick: a file the watch read
// since is loaded in place of the table. True when the table was swapped;
// a file that fails the load fails here, the table in use left as it was.
bool TakeNewSignatures();
// Changes with every table taken in.
std::uint64_t Loads();
// Looks the fingerprint in the window's `Text1` up; on a hit lists the file
// in `form`, shows it and holds the file. `of`: what the fingerprint of
// `path` read, so that only that very file is listed and held; without it
// (or for another path) the file is known by its name alone.
bool CheckFile(platform::AlertWindow& form, const std::filesystem::path& path,
               const modMei::Fingerprinted* of = nullptr);
// A row of `form` for the file: `file` is what the row carries (the file as
// its fingerprint found it); without it the file is identified by its name.
void AddDetection(platform::AlertWindow& form, const std::string& name, const std::filesystem::path& path,
                  const std::string& status, const platform::DetectedFile* file = nullptr);

// The file or folder `from` was renamed or moved to `to`, which lies in the
// folder `folder`: the rows of the files at or below it show where they are now.
void FollowMove(platform::AlertWindow& form, const std::filesystem::path& from,
                const std::filesystem::path& to, const platform::FileIdentity& folder);

}  // namespace modDB
