// velmorix-sigtool: makes and checks signature files with the monitor's own
// load and fingerprint code, so the tool and the monitor cannot disagree.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/modDB.h"
#include "detect/modMei.h"
#include "platform/codepage.h"
#include "platform/failure.h"
#include "platform/fileinfo.h"
#include "sigfile.h"

namespace {

namespace fs = std::filesystem;

// Runs the fingerprint, check and add commands on the monitor's own modDB loader and modMei
// fingerprinting, so each command gives the monitor's answer. Check and add first call
// modDB::Reset and then LoadSignatures, and then read the shared modDB::state(): the loaded table,
// its index by fingerprint and the text cut into lines. Add builds the whole new file in memory
// from the old bytes or a header, appends one CR LF entry per fingerprint, and passes it to
// sigtool::ReplaceFile. The verify callback of ReplaceFile reloads the written copy before that
// copy replaces the old file. Failures travel as exceptions and give status 1; bad arguments give
// status 2.
constexpr int kMaxEntries = 32766;
constexpr std::string_view kHeader = "Velmorix signatures\r\n";

// Printed as it stands for --help, -h and help.
constexpr const char* kHelp = R"(Usage: velmorix-sigtool COMMAND [ARGUMENTS]

Makes and checks the monitor's signature file (Signature/main.db in the
monitor's folder) with the monitor's own code.

Commands:
  fingerprint FILE...
      Prints one line per file: its fingerprint, a tab, its path. A file
      that cannot be fingerprinted (it cannot be opened, or a window's sum
      overflows) is named on standard error with the reason; the others are
      still printed. Exit status 1 if any file failed.

  check [DBFILE]
      Loads DBFILE as the monitor does and prints how many entries it would
      load. If the monitor would load nothing, says why and on which line
      (no line end at all, an empty line, a line without ":", too many
      entries) and exits 1. Also warns, by line, of entries that load but can
      never work: an empty name, lower-case hexadecimal, a fingerprint not
      ending in 79914R102910492019018, carriage returns without line feeds,
      text after the last line end, and fingerprints listed twice (only the
      first is ever reported).
      Without DBFILE: <folder of the monitor>/Signature/main.db, where the
      folder of the monitor is this tool's own folder when the program
      velmorix lies beside it (an installation), or ../src/app in a build
      tree. Give DBFILE when neither holds.

  add DBFILE NAME FILE...
      Appends one entry "fingerprint:NAME" per FILE, each ended by CR LF, in
      the monitor's format (Windows-1252). A missing or empty DBFILE is made
      with a header line. NAME must not be empty, must not hold ":", a
      carriage return or a line feed, and must be writable in Windows-1252;
      text after a "|" is a remark the alert list does not show. Refuses a
      DBFILE that check finds broken or that does not end with a line end,
      and more than 32766 entries in all. Nothing is written unless every
      FILE can be fingerprinted; the new file is written beside the old one,
      checked, and renamed over it.

  --help
      Shows this text.

Exit status: 0 on success, 1 on a failure or refusal, 2 on a usage error.
)";

// Returns 2 so callers can end with return Usage(...).
int Usage(const std::string& why) {
  std::cerr << "velmorix-sigtool: " << why << "\nTry 'velmorix-sigtool --help'.\n";
  return 2;
}

void Warn(const fs::path& db, int line, const std::string& what) {
  std::cerr << db.native() << ": warning: line " << line << ": " << what << '\n';
}

// An empty view passes, so callers check the length on their own.
bool IsUpperHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Warnings about a table that loaded: entries that can never work.
int WarnAboutLoadedTable(const fs::path& db) {
  // Both references read whatever the last LoadSignatures left, so this must run straight after a
  // load that succeeded.
  const auto& table = modDB::state().table;
  const auto& lines = modDB::state().work.lines;
  const std::string suffix = modMei::kSuffix;
  std::vector<std::pair<int, std::string>> warnings;
  // Warnings are collected rather than printed at once, so the line-end pass and the entry pass
  // can be merged by line below.
  const auto warn = [&](int line, const std::string& what) { warnings.emplace_back(line, what); };
  // Piece i of the cut text is line i + 1; each piece after the header should
  // start with the line feed of the carriage return before it.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    // A file ending in CR LF leaves a lone "\n" as its last piece: "H\r\nA:x\r\n" cuts into "H",
    // "\nA:x", "\n", and the loop stops there without a warning.
    if (last && lines[i] == "\n") break;
    if (lines[i].empty() || lines[i][0] != '\n')
      warn(static_cast<int>(i),
           "ends with a carriage return without a line feed; the next line loses its first character");
    // The last piece is whatever follows the final CR, so text there is an unended line i + 1.
    if (last && !lines[i].empty() && lines[i] != "\n")
      warn(static_cast<int>(i) + 1, "text after the last line end is never loaded (end the line with CR LF)");
  }
  // Entries run from 1 through SigCount inclusive.
  for (int i = 1; i <= table.SigCount; ++i) {
    const int line = i + 1;
    const std::string& hash = table.SigHash[static_cast<std::size_t>(i)];
    if (table.SigName[static_cast<std::size_t>(i)].empty())
      warn(line, "empty name: a hit on this entry fails and reports nothing");
    // The length test comes first so that compare never starts past the end of a short hash.
    if (hash.size() < suffix.size() ||
        hash.compare(hash.size() - suffix.size(), suffix.size(), suffix) != 0) {
      warn(line, "fingerprint \"" + hash + "\" does not end in " + suffix + "; it never matches");
    } else {
      const std::string_view digits(hash.data(), hash.size() - suffix.size());
      // Lower case is tested before the general shape test so it gets the more specific message.
      if (digits.find_first_of("abcdef") != std::string_view::npos)
        warn(line, "fingerprint \"" + hash + "\" has lower-case hexadecimal; it never matches");
      else if (digits.size() < 2 || digits.size() > 16 || !IsUpperHex(digits))
        warn(line, "fingerprint \"" + hash + "\" is not one the monitor can make; it never matches");
    }
    // A first entry number other than i means an earlier entry holds this fingerprint; adding 1
    // turns that number into its line.
    const int first = table.index.at(hash);
    if (first != i)
      warn(line, "fingerprint already listed on line " + std::to_string(first + 1) +
                     "; only the first entry is ever reported");
  }
  // stable_sort keeps warnings for the same line in the order they were raised, so line-end
  // warnings come before entry warnings.
  std::stable_sort(warnings.begin(), warnings.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [line, what] : warnings) Warn(db, line, what);
  return static_cast<int>(warnings.size());
}

// The tool's own folder is tried before the build tree's ../src/app. With an error_code, a path
// that cannot be read counts as having no monitor.
fs::path DefaultDatabase() {
  const fs::path self = sigtool::SelfFolder();
  for (const fs::path& monitor : {self, self.parent_path() / "src" / "app"}) {
    std::error_code ec;
    if (fs::is_regular_file(monitor / "velmorix", ec))
      return fs::path(monitor.native() + "/Signature/main.db");  // as the monitor joins it
  }
  throw std::runtime_error("no monitor (velmorix) beside " + self.string() +
                           " or in ../src/app; give DBFILE");
}

int Fingerprint(const std::vector<std::string>& files) {
  if (files.empty()) return Usage("fingerprint needs at least one FILE");
  int status = 0;
  for (const auto& name : files) {
    try {
      // Each file is tried on its own, so one failure does not stop the rest, and status stays 1
      // once any file fails.
      const std::string fp = modMei::Fingerprint(name, modMei::kWindow);
      std::cout << fp << '\t' << name << '\n';
    } catch (const std::exception& e) {
      // Flushing first keeps the error in order with the lines already printed when both streams
      // share one terminal.
      std::cout.flush();
      std::cerr << "velmorix-sigtool: " << name << ": " << e.what() << '\n';
      status = 1;
    }
  }
  return status;
}

int Check(const std::vector<std::string>& args) {
  if (args.size() > 1) return Usage("check takes at most one DBFILE");
  fs::path db;
  try {
    // DefaultDatabase can throw only when no DBFILE was given.
    db = args.empty() ? DefaultDatabase() : fs::path(args[0]);
  } catch (const std::exception& e) {
    std::cerr << "velmorix-sigtool: " << e.what() << '\n';
    return 1;
  }
  std::error_code ec;
  // The monitor would create a missing file; checking must not.
  if (!fs::exists(db, ec)) {
    std::cerr << "velmorix-sigtool: " << db.native() << ": no such file; the monitor loads nothing\n";
    return 1;
  }
  // Reset keeps an earlier load's table and index out of this one.
  modDB::Reset();
  try {
    modDB::LoadSignatures(db);
  } catch (const std::exception& e) {
    std::cerr << "velmorix-sigtool: " << db.native() << ": the monitor loads nothing: " << e.what() << '\n';
    return 1;
  }
  // Warnings never change the exit status; only a failed load gives 1.
  const int warnings = WarnAboutLoadedTable(db);
  std::cout << db.native() << ": " << modDB::state().table.SigCount << " entries";
  if (warnings) std::cout << ", " << warnings << (warnings == 1 ? " warning" : " warnings");
  std::cout << '\n';
  return 0;
}

// Returns the reason NAME is refused, or an empty string when it may be written.
std::string RefuseName(const std::string& name) {
  if (name.empty()) return "NAME is empty; a hit on it would report nothing";
  if (name.find(':') != std::string::npos) return "NAME holds \":\", which ends the name field";
  if (name.find_first_of("\r\n") != std::string::npos) return "NAME holds a line end";
  // Converting to Windows-1252 and back gives a different string whenever a character could not be
  // stored.
  if (platform::AnsiToUtf8(platform::Utf8ToAnsi(name)) != name)
    return "NAME holds characters that Windows-1252 cannot store";
  return {};
}

int Add(const std::vector<std::string>& args) {
  if (args.size() < 3) return Usage("add needs DBFILE NAME FILE...");
  const fs::path db = args[0];
  const std::string& name = args[1];
  const auto fail = [&](const std::string& why) {
    std::cerr << "velmorix-sigtool: " << db.native() << ": " << why << "; nothing written\n";
    return 1;
  };
  if (const std::string why = RefuseName(name); !why.empty()) return fail(why);

  std::string bytes;
  int count = 0;
  std::error_code ec;
  // An error from exists counts as missing, so DBFILE is then started fresh from the header.
  const bool exists = fs::exists(db, ec);
  if (exists && !fs::is_regular_file(db, ec)) return fail("not a regular file");
  // Only a non-empty file is loaded and copied byte for byte; a missing or empty one gets the
  // header alone.
  if (exists && fs::file_size(db, ec) > 0) {
    modDB::Reset();
    try {
      modDB::LoadSignatures(db);
      bytes = platform::BinaryFile(db).Read(0, platform::FileLen(db));
    } catch (const std::exception& e) {
      return fail(std::string("broken, the monitor loads nothing (") + e.what() + "); fix it first");
    }
    // New entries go straight after the old bytes, so without a final CR LF the first new entry
    // would join the last old line.
    if (bytes.size() < 2 || bytes.compare(bytes.size() - 2, 2, "\r\n") != 0)
      return fail("does not end with a line end (CR LF); fix it first");
    count = modDB::state().table.SigCount;
  } else {
    bytes = kHeader;  // a missing file, or the empty one the monitor made
  }

  const std::vector<std::string> files(args.begin() + 2, args.end());
  // The sum is done in long long so the file count cannot wrap before the test: 32760 entries plus
  // 7 files gives 32767, which is refused.
  if (count + static_cast<long long>(files.size()) > kMaxEntries)
    return fail("would hold " + std::to_string(count + files.size()) + " entries, more than " +
                std::to_string(kMaxEntries));
  std::vector<std::string> fingerprints;
  // Every fingerprint is made before anything is appended, so one failing FILE leaves bytes and
  // DBFILE untouched.
  for (const auto& file : files) {
    try {
      fingerprints.push_back(modMei::Fingerprint(file, modMei::kWindow));
    } catch (const std::exception& e) {
      return fail(file + ": " + e.what());
    }
  }
  // RefuseName has already shown that this conversion loses nothing.
  const std::string ansiName = platform::Utf8ToAnsi(name);
  for (const auto& fp : fingerprints) bytes += fp + ":" + ansiName + "\r\n";

  const int expected = count + static_cast<int>(files.size());
  try {
    // The new file must load, whole, before it replaces the old one.
    sigtool::ReplaceFile(db, bytes, [&](const fs::path& written) {
      modDB::Reset();
      modDB::LoadSignatures(written);
      // Any count other than the old entries plus the new ones means some entry did not load.
      if (modDB::state().table.SigCount != expected)
        throw std::runtime_error("the new file does not load whole");
    });
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  for (std::size_t k = 0; k < files.size(); ++k) {
    const int first = modDB::state().table.index.at(fingerprints[k]);
    if (first != count + static_cast<int>(k) + 1)
      Warn(db, count + static_cast<int>(k) + 2,
           "fingerprint of " + files[k] + " already listed on line " + std::to_string(first + 1) +
               "; only that first entry is ever reported");
    std::cout << fingerprints[k] << '\t' << files[k] << '\n';
  }
  std::cout << db.native() << ": added " << files.size() << (files.size() == 1 ? " entry" : " entries")
            << ", " << expected << " in all\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything after argv[0] becomes the argument list; argc 0 gives an empty list.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return Usage("no command");
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Catches any exception that a command lets escape and reports it with status 1.
  try {
    if (command == "--help" || command == "-h" || command == "help") {
      std::cout << kHelp;
      return 0;
    }
    if (command == "fingerprint") return Fingerprint(rest);
    if (command == "check") return Check(rest);
    if (command == "add") return Add(rest);
  } catch (const std::exception& e) {
    std::cerr << "velmorix-sigtool: " << e.what() << '\n';
    return 1;
  }
  // Reached only when no command name matched.
  return Usage("unknown command \"" + command + "\"");
}
