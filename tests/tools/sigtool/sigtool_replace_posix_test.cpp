// The signature tool's add replaces the database through a new file made
// beside it, never in $TMPDIR (which may be another file system, where the
// rename fails), and the replaced file keeps the mode it had.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Names created or moved into a folder, from the moment it is watched.
class Creations {
 public:
  explicit Creations(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0) << folder;
  }
  ~Creations() { ::close(fd_); }
  std::vector<std::string> Names() {
    alignas(inotify_event) char b[8192];
    for (ssize_t n; (n = ::read(fd_, b, sizeof b)) > 0;)
      for (char* p = b; p < b + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0) names_.push_back(std::string(e->mask & IN_CREATE ? "create " : "move ") + e->name);
        p += sizeof(inotify_event) + e->len;
      }
    return names_;
  }

 private:
  int fd_;
  std::vector<std::string> names_;
};

class SigtoolReplace : public ::testing::Test {
 protected:
  int Add(const fs::path& db, const fs::path& file) {
    const std::string command =
        "TMPDIR=" + Quote(tmp.path().string()) + " " + Quote(VELMORIX_BINARY_DIR "/tools/velmorix-sigtool") +
        " add " + Quote(db.string()) + " Test.Mode " + Quote(file.string()) + " >/dev/null 2>&1";
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  testsupport::TempDir dir, tmp;
};

TEST_F(SigtoolReplace, TheNewFileIsMadeBesideTheDatabase) {
  const fs::path db = dir.path() / "main.db", file = dir.Write("f", "abc");
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "replacing a database" : "a new database");
    Creations beside(dir.path()), inTmp(tmp.path());
    ASSERT_EQ(Add(db, file), 0);
    const auto names = beside.Names();
    ASSERT_EQ(names.size(), 2u) << "one new file, renamed over the database";
    EXPECT_EQ(names[0].rfind("create .main.db.", 0), 0u) << names[0];
    EXPECT_EQ(names[1], "move main.db");
    EXPECT_TRUE(inTmp.Names().empty()) << "written in $TMPDIR: " << inTmp.Names()[0];
  }
}

TEST_F(SigtoolReplace, TheDatabaseKeepsItsMode) {
  const fs::path file = dir.Write("f", "abc");
  struct Case {
    const char* what;
    int mode;  // -1: no database yet
    fs::perms after;
  } cases[] = {
      {"installed 0644", 0644, fs::perms(0644)},
      {"0640", 0640, fs::perms(0640)},
      {"0600", 0600, fs::perms(0600)},
      {"0664", 0664, fs::perms(0664)},
      {"none yet: the usual 0644", -1, fs::perms(0644)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path db = dir.path() / ("db" + std::to_string(++n));
    if (c.mode >= 0) {
      dir.Write(db.filename(), "");
      ASSERT_EQ(::chmod(db.c_str(), static_cast<mode_t>(c.mode)), 0);
    }
    const mode_t mask = ::umask(077);  // the tool's own umask must not decide
    const int status = Add(db, file);
    ::umask(mask);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(fs::status(db).permissions(), c.after);
  }
}

// Fingerprints the monitor can never make, each on a line of its own: check
// warns of each, and of none of the ones it can make.
TEST_F(SigtoolReplace, CheckWarnsOfFingerprintsTheMonitorCannotMake) {
  const std::string suffix = "79914R102910492019018";
  struct Case {
    const char* what;
    std::string digits;
    bool warned;
  } cases[] = {
      {"two digits", "00", false},
      {"sixteen digits", "0123456789ABCDEF", false},
      {"a letter past F", "G0", true},
      {"the last letter", "0Z", true},
      {"seventeen digits", "0123456789ABCDEF0", true},
      {"one digit", "0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path db = dir.Write("check.db", "h\r\n" + c.digits + suffix + ":Name\r\n");
    const fs::path err = tmp.path() / "err";
    const std::string command = Quote(VELMORIX_BINARY_DIR "/tools/velmorix-sigtool") + " check " +
                                Quote(db.string()) + " >/dev/null 2>" + Quote(err.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(err);
    const std::string said((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(said.find("is not one the monitor can make") != std::string::npos, c.warned) << said;
  }
}

// A DBFILE that is no regular file is refused before anything reads it: a
// FIFO would never end its read.
TEST_F(SigtoolReplace, AddRefusesADatabaseThatIsNoRegularFile) {
  const fs::path fifo = dir.path() / "fifo.db", folder = dir.path() / "folder.db",
                 file = dir.Write("f", "abc");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directory(folder);
  for (const fs::path& db : {fifo, folder}) {
    SCOPED_TRACE(db);
    const fs::path err = tmp.path() / "err";
    const std::string command = "timeout 20 " + Quote(VELMORIX_BINARY_DIR "/tools/velmorix-sigtool") +
                                " add " + Quote(db.string()) + " Name " + Quote(file.string()) +
                                " >/dev/null 2>" + Quote(err.string());
    const int raw = std::system(command.c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
    std::ifstream in(err);
    const std::string said((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(said.find("not a regular file; nothing written"), std::string::npos) << said;
  }
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
