// The autostart and menu entries as the desktops read them: systemd's
// generator (for sessions that start their entries through
// xdg-desktop-autostart.target) must make the autostart unit while the
// program is there and none once it is gone, and both entries must stay
// valid for GNOME's own reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

const char* kGenerator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";

std::string Read(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string Entry() { return Read(VELMORIX_SOURCE_DIR "/data/velmorix-autostart.desktop"); }
std::string MenuEntry() { return Read(VELMORIX_SOURCE_DIR "/data/velmorix.desktop"); }

std::string Key(const std::string& entry, const std::string& key) {
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(AutostartEntry, TriesOnlyTheProgramItStarts) {
  const std::string entry = Entry();
  const std::string exec = Key(entry, "Exec");
  ASSERT_FALSE(exec.empty());
  EXPECT_EQ(Key(entry, "TryExec"), exec.substr(0, exec.find(' ')));
}

TEST(AutostartEntry, SystemdsGeneratorMakesItsUnitWhileTheProgramIsThere) {
  if (::access(kGenerator, X_OK) != 0) GTEST_SKIP() << kGenerator << " is missing (package systemd)";
  const std::string entry = Entry();
  const std::string program = Key(entry, "TryExec");
  ASSERT_FALSE(program.empty()) << "no TryExec";
  testsupport::TempDir dir;
  const fs::path there = dir.Write("bin/velmorix", "#!/bin/sh\nexit 0\n");
  fs::permissions(there, fs::perms(0755));
  const struct {
    const char* what;
    fs::path program;
    bool unit;
  } cases[] = {{"installed", there, true}, {"removed", dir.path() / "bin/gone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path xdg = dir.path() / c.what / "xdg", out = dir.path() / c.what / "out";
    fs::create_directories(xdg / "autostart");
    fs::create_directories(out);
    std::ofstream(xdg / "autostart/velmorix.desktop") << Replace(entry, program, c.program.string());
    const std::string command = "XDG_CONFIG_DIRS=" + xdg.string() +
                                " XDG_CONFIG_HOME=" + (dir.path() / "none").string() + " " + kGenerator +
                                " " + out.string() + " " + out.string() + " " + out.string() + " 2>" +
                                (out / "log").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream log(out / "log");
    EXPECT_EQ(fs::exists(out / "app-velmorix@autostart.service"), c.unit)
        << std::string(std::istreambuf_iterator<char>(log), {});
  }
}

TEST(AutostartEntry, IsAValidDesktopEntry) {
  if (::access("/usr/bin/desktop-file-validate", X_OK) != 0)
    GTEST_SKIP() << "desktop-file-validate is missing (package desktop-file-utils)";
  EXPECT_EQ(std::system("desktop-file-validate " VELMORIX_SOURCE_DIR "/data/velmorix-autostart.desktop"), 0);
  EXPECT_EQ(std::system("desktop-file-validate " VELMORIX_SOURCE_DIR "/data/velmorix.desktop"), 0);
}

// A start from the menu while the autostarted monitor runs is a second start
// of the same program with "/S", which hands over to the running one; GNOME
// offers no "New Window" for it.
TEST(MenuEntry, StartsWhatTheAutostartEntryStartsAndOffersNoSecondWindow) {
  const std::string menu = MenuEntry();
  const std::string exec = Key(menu, "Exec");
  EXPECT_EQ(exec, Key(Entry(), "Exec"));
  EXPECT_EQ(exec.rfind(Key(Entry(), "TryExec") + " /S", 0), 0u) << exec;
  EXPECT_EQ(Key(menu, "Name"), "Velmorix Antivirus 2013");
  EXPECT_EQ(Key(menu, "X-GNOME-SingleWindow"), "true");
}

}  // namespace
