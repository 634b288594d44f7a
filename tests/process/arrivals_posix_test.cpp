// Files that arrive in a shown folder's tree after its scan: the real monitor
// on a private session bus beside the stand-in file manager and the hold
// service; each arrival must end up held. inotify of the test's own counts
// the monitor's opens, as in the watcher's tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/form_layout.h"
#include "support/alert_clicks_posix.h"
#include "support/as_nobody_posix.h"
#include "support/child_posix.h"
#include "support/deep_tree_posix.h"
#include "support/holdd_posix.h"
#include "support/monitor_posix.h"
#include "support/opens_posix.h"
#include "support/socket_posix.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kSignatures = "signatures\r\nBD0079914R102910492019018:Test.Arrival|process test\r\n";

using testsupport::Child;
using testsupport::FileUri;
using testsupport::kDetected;
using testsupport::kPatience;
using testsupport::kPlain;
using testsupport::Slurp;
using testsupport::Write;

class Arrivals : public testsupport::MonitorTest {
 protected:
  void SetUp() override {
    if (const std::string why = testsupport::HoldsMissing(); !why.empty())
      GTEST_SKIP() << "nothing can be held: " << why;
    ASSERT_NO_FATAL_FAILURE(Prepare(kSignatures));
    fs::create_directories(tmp_.path() / "outside");
    ASSERT_NO_FATAL_FAILURE(StartBusAndHolds());
  }

  // `prefix` runs the monitor (e.g. in a user namespace of its own); with
  // `clicks` its window is on that display.
  void Start(const std::vector<std::string>& prefix = {}, const testsupport::AlertClicks* clicks = nullptr) {
    std::vector<std::string> argv = prefix;
    argv.push_back(monitorBinary_.string());
    argv.push_back("/S");
    monitor_ = std::make_unique<Child>(argv, clicks ? clicks->On(Env()) : Env(), tmp_.path() / "monitor.err");
    ASSERT_NO_FATAL_FAILURE(StartFileManager());
  }

  // Held: another process's read of it is refused.
  bool AwaitHeld(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline && monitor_->Running()) {
      if (fs::exists(file) && testsupport::ReadRefused(file)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The same for the file `name` in the folder `dir`, past the path limit,
  // read by another user.
  bool AwaitHeldAt(int dir, const char* name) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    struct stat st {};
    while (std::chrono::steady_clock::now() < deadline && monitor_->Running()) {
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          testsupport::ReadRefusedAt(dir, name, &testsupport::kBystander))
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The monitor's inotify descriptors and the watches on them, but for the
  // one that watches its signature file's folder.
  struct Watching {
    int descriptors = 0;
    int watches = 0;
  };
  Watching MonitorWatching() {
    Watching w;
    const fs::path proc = "/proc/" + std::to_string(monitor_->pid());
    struct stat signatures {};
    ::stat((tmp_.path() / "app/Signature").c_str(), &signatures);
    std::ostringstream ino;
    ino << " ino:" << std::hex << signatures.st_ino << " ";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
      if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:inotify") continue;
      std::istringstream info(Slurp(proc / "fdinfo" / entry.path().filename()));
      int watches = 0;
      bool signatureFolder = false;
      for (std::string line; std::getline(info, line);) {
        if (line.rfind("inotify wd:", 0) != 0) continue;
        ++watches;
        if (line.find(ino.str()) != std::string::npos) signatureFolder = true;
      }
      if (signatureFolder && watches == 1) continue;
      ++w.descriptors;
      w.watches += watches;
    }
    return w;
  }

  // The count settles once the tick that scans a barrier folder has ended.
  bool AwaitWatches(int n) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (MonitorWatching().watches != n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return MonitorWatching().watches == n;
  }

  void TearDown() override { PrintLogs({"monitor.err", "filemanager.err", "holdd.err", "xvfb.err"}); }
};

int RunCommand(const std::vector<std::string>& argv) {
  Child child(argv, {"PATH=/usr/bin:/bin"});
  return child.Stop(0);
}

// Every way a program makes a file appear, one after another in one run.
TEST_F(Arrivals, EachArrivalIsHeld) {
  Start();
  const fs::path p = Folder("P");
  Folder("P/walked");
  Show("1", p);
  Barrier();
  const fs::path outside = tmp_.path() / "outside";
  const struct {
    const char* what;
    std::function<void()> make;
    fs::path held;
  } cases[] = {
      {"written, then closed", [&] { Write(p / "written", kDetected); }, p / "written"},
      {".part renamed",
       [&] {
         Write(p / "download.part", kDetected);
         fs::rename(p / "download.part", p / "download");
       },
       p / "download"},
      {"cp from outside",
       [&] {
         Write(outside / "source", kDetected);
         EXPECT_EQ(RunCommand({"/bin/cp", (outside / "source").string(), (p / "copied").string()}), 0);
       },
       p / "copied"},
      {"a new subfolder with a file two levels down",
       [&] {
         fs::create_directories(p / "new/deeper");
         Write(p / "new/deeper/file", kDetected);
       },
       p / "new/deeper/file"},
      {"a tree moved in with mv",
       [&] {
         fs::create_directories(outside / "tree/a/b");
         Write(outside / "tree/a/b/file", kDetected);
         EXPECT_EQ(RunCommand({"/bin/mv", (outside / "tree").string(), (p / "tree").string()}), 0);
       },
       p / "tree/a/b/file"},
      {"in a subfolder the first scan walked", [&] { Write(p / "walked/file", kDetected); },
       p / "walked/file"},
      {"in a folder that arrived earlier", [&] { Write(p / "new/deeper/later", kDetected); },
       p / "new/deeper/later"},
      {"in a tree that was moved in", [&] { Write(p / "tree/a/later", kDetected); }, p / "tree/a/later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_TRUE(AwaitHeld(c.held)) << c.held << " is not held";
  }
  EXPECT_EQ(Scans(p), perScan_) << "the shown folder was walked again as a whole";
  EXPECT_EQ(MonitorWatching().descriptors, 1) << "one descriptor for all watches";
}

// Deeper than a path may be long, as deep as the scan goes: a file that
// arrives there and a file in a subfolder that arrives there are held like
// those the scan found (another user's read is refused), with no walk again
// of the shown folder.
TEST_F(Arrivals, ArrivalsAtAnyDepthAreHeld) {
  // Folders of 199-byte names, 200 bytes a level: 40,000 bytes in 200
  // levels, so that the tree takes few of the watches, which every process
  // of this user shares.
  const std::string name(199, 'd');
  constexpr int kLevels = 200;
  const fs::path p = Folder("P");
  const testsupport::DeepTree tree(p, kLevels, {}, "", name);
  ASSERT_TRUE(tree.ok());
  const struct {
    const char* what;
    int level;
    bool inNewFolder;  // in a subfolder made there just before
  } cases[] = {
      {"a file 3,000 bytes deep", 15, false},
      {"a file 5,000 bytes deep", 25, false},
      {"a file in a new subfolder 5,000 bytes deep", 25, true},
      {"a file 40,000 bytes deep", kLevels, false},
      {"a file in a new subfolder 40,000 bytes deep", kLevels, true},
  };
  // What the cases add goes before the tree does, and the monitor before
  // them: a chain that a held file still pins is slow to remove.
  struct Cleanup {
    const testsupport::DeepTree& tree;
    std::vector<int> levels;
    ~Cleanup() {
      for (const int level : levels) {
        const int fd = tree.Open(level);
        if (fd < 0) continue;
        const int sub = ::openat(fd, "new", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        for (const int in : {fd, sub})
          for (const char* name : {"arrived", "plain"}) ::unlinkat(in, name, 0);
        if (sub >= 0) ::close(sub);
        ::unlinkat(fd, "new", AT_REMOVEDIR);
        ::close(fd);
      }
    }
  } cleanup{tree, {}};
  for (const auto& c : cases) cleanup.levels.push_back(c.level);
  Start();
  struct StopFirst {
    Child* monitor;
    ~StopFirst() { monitor->Stop(SIGTERM); }
  } stopFirst{monitor_.get()};
  Show("1", p);
  Barrier();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int dir = tree.Open(c.level);
    ASSERT_GE(dir, 0);
    if (c.inNewFolder) {
      ASSERT_EQ(::mkdirat(dir, "new", 0755), 0) << std::strerror(errno);
      const int sub = ::openat(dir, "new", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(dir);
      dir = sub;
      ASSERT_GE(dir, 0);
    }
    for (const auto& [name, bytes] : {std::pair{"plain", kPlain}, std::pair{"arrived", kDetected}}) {
      const int file = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0) << std::strerror(errno);
      EXPECT_EQ(::write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ::close(file);
    }
    EXPECT_TRUE(AwaitHeldAt(dir, "arrived")) << "not held";
    // The refusal is the hold's: the same user reads the plain file beside it.
    EXPECT_FALSE(testsupport::ReadRefusedAt(dir, "plain", &testsupport::kBystander));
    ::close(dir);
  }
  Barrier();
  EXPECT_EQ(Scans(p), perScan_) << "the shown folder was walked again as a whole";
  EXPECT_TRUE(monitor_->Running());
}

// The first scan of a large tree is still running when a file arrives in a
// folder it has listed already.
TEST_F(Arrivals, FileArrivingDuringTheFirstScanIsHeld) {
  Start();
  const fs::path big = Folder("big");
  const fs::path many = big / "many";
  fs::create_directories(many);
  constexpr int kFiles = 20000;
  for (int i = 0; i < kFiles; ++i) Write(many / ("f" + std::to_string(i)), kPlain);
  opens_.Watch(many);
  Show("1", big);  // the top folder's own files come first: it is listed
  Write(big / "late", kDetected);
  const int scannedBefore = opens_.In(many);
  EXPECT_TRUE(AwaitHeld(big / "late"));
  EXPECT_LT(scannedBefore, kFiles) << "the scan had ended before the file arrived; nothing shown";
}

// Never opened: a link to a file outside, a FIFO, a device node and a socket; and once
// the window shows another folder, nothing in the old tree.
TEST_F(Arrivals, WhatIsNoFileAndWhatIsNoLongerShownIsNeverOpened) {
  Start();
  const fs::path p = Folder("P"), sub = Folder("P/sub"), outside = tmp_.path() / "outside";
  Write(outside / "target", kDetected);
  opens_.Watch(outside);
  Show("1", p);
  Barrier();
  fs::create_symlink(outside / "target", p / "link");
  ASSERT_EQ(::mkfifo((p / "fifo").c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(::mknod((p / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
  {
    const int sock = testsupport::BindSocketFile(p / "sock");
    ASSERT_GE(sock, 0) << std::strerror(errno);
    ::close(sock);
  }
  Write(p / "after", kDetected);  // arrives after them: checked after them
  ASSERT_TRUE(AwaitHeld(p / "after"));
  for (const char* name : {"link", "fifo", "null", "sock"}) EXPECT_EQ(opens_.Of(p / name), 0) << name;
  EXPECT_EQ(opens_.Of(outside / "target"), 0) << "the link was followed";

  const fs::path q = Folder("Q");
  Show("1", q);
  Barrier();  // a completed tick that no longer records P
  // Written beside and renamed in: the test's own writes are opens too.
  const auto renamedIn = [&](const fs::path& to) {
    Write(outside / "staged", kDetected);
    fs::rename(outside / "staged", to);
  };
  renamedIn(p / "old");
  renamedIn(sub / "old");
  renamedIn(q / "new");
  ASSERT_TRUE(AwaitHeld(q / "new"));
  Barrier();
  EXPECT_EQ(opens_.Of(p / "old"), 0);
  EXPECT_EQ(opens_.Of(sub / "old"), 0);
  // Q and the barrier's folder: P and its subfolder gave theirs up.
  EXPECT_TRUE(AwaitWatches(2)) << MonitorWatching().watches << " watches";
  EXPECT_EQ(MonitorWatching().descriptors, 1);
}

// The kernel's queue overflows while the monitor cannot read it; the file
// that came after is found by one walk again of the shown folder.
TEST_F(Arrivals, OverflowingQueueLeadsToOneWalkAgain) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limitFile >> limit) || limit > 200000) GTEST_SKIP() << "the kernel's queue is too long to fill here";
  Start();
  const fs::path p = Folder("P"), flood = p / "flood";
  fs::create_directories(flood);  // not watched by the test's own counter, whose queue would overflow too
  Show("1", p);
  Barrier();
  ASSERT_EQ(::kill(monitor_->pid(), SIGSTOP), 0);
  for (long i = 0; i < limit; ++i) Write(flood / ("f" + std::to_string(i)), "");  // two events each
  Write(flood / "lost", kDetected);
  ASSERT_EQ(::kill(monitor_->pid(), SIGCONT), 0);
  EXPECT_TRUE(AwaitHeld(flood / "lost"));
  Barrier();
  EXPECT_EQ(Scans(p), 2 * perScan_) << "walked again not exactly once";
}

// The limit of watches (set low in a user namespace of the monitor's own):
// one line, and the shown folder itself is still covered.
TEST_F(Arrivals, WatchLimitReachedSaysSoOnceAndKeepsTheShownFolder) {
  if (RunCommand({"/usr/bin/unshare", "--user", "--map-root-user", "/bin/true"}) != 0)
    GTEST_SKIP() << "no user namespaces here";
  Start({"/usr/bin/unshare", "--user", "--map-root-user", "/bin/sh", "-c",
         "echo 3 >/proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\""});
  // An escape byte in its name must not reach the terminal as one.
  const fs::path b = Folder("B\x1b[31m");
  for (int i = 0; i < 8; ++i) Folder("B\x1b[31m/sub" + std::to_string(i));
  // Two windows on it: two scans in one tick, still one line.
  Send("begin");
  Send("set /velmorix/window/1 " + FileUri(b));
  Send("set /velmorix/window/2 " + FileUri(b));
  Send("commit");
  AwaitOpens(b / "x", 2);
  Write(b / "arrived", kDetected);
  EXPECT_TRUE(AwaitHeld(b / "arrived")) << "the shown folder itself is not covered";
  const auto lines = LinesWith("watched for files that arrive");
  ASSERT_EQ(lines.size(), 1u) << Slurp(tmp_.path() / "monitor.err");
  EXPECT_NE(lines[0].find((tmp_.path() / "w/B\\u001B[31m").string()), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos) << "the escape byte reached standard error";
  EXPECT_NE(lines[0].find("sysctl fs.inotify.max_user_watches="), std::string::npos) << lines[0];
  EXPECT_EQ(MonitorWatching().watches, 2) << "the limit's three, one on the signature file's folder";
}

// A file caught in a shown folder stays caught whatever is done to it: each
// case ends with the file held (another user's read refused) where it is
// now, and the ones that say so with "Clean Check" deleting it there.
struct Caught {
  const char* name;
  // Makes the file in the shown folder `p` (with a subfolder "sub"); gives
  // where it ends up. `held` waits until a file is held there.
  std::function<fs::path(const fs::path& p, const std::function<void(const fs::path&)>& held)> make;
  bool clean;  // then ticked and deleted with "Clean Check"
};

void PrintTo(const Caught& c, std::ostream* out) { *out << c.name; }

class StaysCaught : public Arrivals, public ::testing::WithParamInterface<Caught> {
 protected:
  void SetUp() override {
    Arrivals::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Another user reads it: the folders above must let that user through.
    for (const fs::path& f : {tmp_.path(), tmp_.path() / "w"}) fs::permissions(f, fs::perms(0755));
  }
  static bool Refused(const fs::path& file) {
    return testsupport::TryAs(testsupport::kBystander.uid, testsupport::kBystander.gid,
                              testsupport::Access::Read, file) == "EPERM";
  }
  bool AwaitHeldByOthers(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline && monitor_->Running()) {
      if (fs::exists(file) && Refused(file)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_P(StaysCaught, HeldWhereItIsNow) {
  const Caught& c = GetParam();
  std::unique_ptr<testsupport::AlertClicks> clicks;
  if (c.clean) {
    if (const std::string why = testsupport::AlertClicks::Missing(); !why.empty())
      GTEST_SKIP() << "\"Clean Check\" cannot be pressed: " << why;
    clicks = std::make_unique<testsupport::AlertClicks>(tmp_.path() / "xvfb.err");
    ASSERT_FALSE(clicks->display().empty()) << "Xvfb did not start";
  }
  Start({}, clicks.get());
  const fs::path p = Folder("P");
  fs::create_directories(p / "sub");
  fs::permissions(p, fs::perms(0755));
  Show("1", p);
  Barrier();
  const fs::path file = c.make(p, [&](const fs::path& at) { ASSERT_TRUE(AwaitHeldByOthers(at)) << at; });
  if (HasFatalFailure()) return;
  EXPECT_TRUE(AwaitHeldByOthers(file)) << file << " is not held";
  if (!c.clean) return;
  // The tick after the change has run; a press before the window takes
  // input is lost, so ticking every row and pressing go on until it is gone.
  Barrier();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (fs::exists(file) && monitor_->Running() && std::chrono::steady_clock::now() < deadline) {
    clicks->Click(platform::layout::kCheck1);
    clicks->Click(platform::layout::kCommand1);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(fs::exists(file)) << "\"Clean Check\" left " << file;
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    if (!e.is_regular_file()) continue;
    EXPECT_NE(Slurp(e.path()), kDetected) << e.path() << ": the detected file lives on under another name";
  }
}

const Caught kCaught[] = {
    {"PartRenamedAfterTheAlert",
     [](const fs::path& p, const auto& held) {
       Write(p / "dl.com.part", kDetected);
       held(p / "dl.com.part");
       fs::rename(p / "dl.com.part", p / "dl.com");
       return p / "dl.com";
     },
     true},
    {"PartRenamedAtOnce",
     [](const fs::path& p, const auto&) {
       Write(p / "dl.com.part", kDetected);
       fs::rename(p / "dl.com.part", p / "dl.com");
       return p / "dl.com";
     },
     true},
    {"MovedIntoASubfolderAfterTheAlert",
     [](const fs::path& p, const auto& held) {
       Write(p / "dl.com", kDetected);
       held(p / "dl.com");
       fs::rename(p / "dl.com", p / "sub/dl.com");
       return p / "sub/dl.com";
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, StaysCaught, ::testing::ValuesIn(kCaught),
                         [](const ::testing::TestParamInfo<Caught>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

namespace {

// Changes that end in no close, and writes through a name outside the shown
// tree: each file is checked harmless first (the check ended, a tick after
// it), then changed, and must end up held.
class ChangedContent : public Arrivals {
 protected:
  void Checked(const fs::path& file, const fs::path& countedAs, int before) {
    AwaitOpens(countedAs, before + 1);
    Barrier();
    // An empty file gives no byte to read either way.
    if (fs::file_size(file) > 0) {
      EXPECT_FALSE(testsupport::ReadRefused(file)) << file << " held before it was changed";
    }
  }
  std::vector<int> kept_;  // writers that never close
  void TearDown() override {
    for (const int fd : kept_) ::close(fd);
    Arrivals::TearDown();
  }
};

int OpenKept(const fs::path& file, int flags) {
  const int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << file << ": " << std::strerror(errno);
  return fd;
}

TEST_F(ChangedContent, ChangedWithoutACloseOrThroughAnotherNameIsHeld) {
  Start();
  const fs::path p = Folder("P");
  const fs::path outside = tmp_.path() / "outside";
  Show("1", p);
  Barrier();
  // Long enough to be fingerprinted where the zeros are; the detected bytes
  // alone once cut short.
  const std::string padded = kDetected + std::string(5000, '\0');
  // A block of zeros, the detected bytes, zeros: its first block collapsed
  // and the rest cut off leave the detected bytes alone.
  const std::string blocked = std::string(4096, '\0') + kDetected + std::string(4086, '\0');
  const struct {
    const char* what;
    std::function<void()> make;
    fs::path held;
  } cases[] = {
      {"truncated by name",
       [&] {
         Write(p / "truncated", padded);
         Checked(p / "truncated", p / "truncated", opens_.Of(p / "truncated"));
         ASSERT_EQ(::truncate((p / "truncated").c_str(), static_cast<off_t>(kDetected.size())), 0)
             << std::strerror(errno);
       },
       p / "truncated"},
      {"written by a writer that keeps it open",
       [&] {
         const auto created = std::chrono::steady_clock::now();
         const int fd = OpenKept(p / "kept", O_WRONLY | O_CREAT | O_EXCL);
         kept_.push_back(fd);
         Checked(p / "kept", p / "kept", opens_.Of(p / "kept"));
         std::this_thread::sleep_until(created + 500ms);
         ASSERT_EQ(::write(fd, kDetected.data(), kDetected.size()), static_cast<ssize_t>(kDetected.size()));
       },
       p / "kept"},
      {"a block collapsed by fallocate and cut by ftruncate on a kept descriptor",
       [&] {
         Write(p / "collapsed", blocked);
         Checked(p / "collapsed", p / "collapsed", opens_.Of(p / "collapsed"));
         const int fd = OpenKept(p / "collapsed", O_RDWR);
         kept_.push_back(fd);
         if (::fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, 4096) != 0) {
           // Not every file system collapses; the size alone then gives the same bytes.
           std::printf("fallocate collapse refused here (%s): only ftruncate tried\n", std::strerror(errno));
           ASSERT_EQ(::pwrite(fd, kDetected.data(), kDetected.size(), 0),
                     static_cast<ssize_t>(kDetected.size()));
         }
         ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kDetected.size())), 0) << std::strerror(errno);
       },
       p / "collapsed"},
      {"rewritten through a hard link outside",
       [&] {
         Write(outside / "x", kPlain);
         const int before = opens_.Of(p / "x.com");
         fs::create_hard_link(outside / "x", p / "x.com");
         Checked(p / "x.com", p / "x.com", before);
         Write(outside / "x", kDetected);
       },
       p / "x.com"},
      {"in a folder moved in, written through its link outside",
       [&] {
         fs::create_directories(outside / "moved");
         Write(outside / "moved/f", kPlain);
         fs::create_hard_link(outside / "moved/f", outside / "keep");
         // Counted under the name it had when the count began.
         opens_.Watch(outside / "moved");
         fs::rename(outside / "moved", p / "moved");
         Checked(p / "moved/f", outside / "moved/f", 0);
         const int fd = OpenKept(outside / "keep", O_WRONLY);
         kept_.push_back(fd);
         ASSERT_EQ(::pwrite(fd, kDetected.data(), kDetected.size(), 0),
                   static_cast<ssize_t>(kDetected.size()));
         ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kDetected.size())), 0);
       },
       p / "moved/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_TRUE(AwaitHeld(c.held)) << c.held << " is not held";
  }
}

// A file that never stops changing is still checked while it changes.
TEST_F(ChangedContent, ChangingWithoutPauseIsHeldWhileItChanges) {
  Start();
  const fs::path p = Folder("P");
  Show("1", p);
  Barrier();
  const int fd = OpenKept(p / "busy", O_WRONLY | O_CREAT | O_EXCL);
  kept_.push_back(fd);
  Checked(p / "busy", p / "busy", opens_.Of(p / "busy"));
  // Written far more often than the quiet time, until held or out of patience.
  bool held = false;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!held && std::chrono::steady_clock::now() < deadline && monitor_->Running()) {
    ASSERT_EQ(::pwrite(fd, kDetected.data(), kDetected.size(), 0), static_cast<ssize_t>(kDetected.size()));
    std::this_thread::sleep_for(50ms);
    held = testsupport::ReadRefused(p / "busy");
  }
  EXPECT_TRUE(held) << "never checked while it kept changing";
}

// More linked files than the bound: one line, no watch past the bound, and
// the files' own watches go with the folder once it is no longer shown.
TEST_F(ChangedContent, LinkedFilesPastTheBoundAreSaidOnceAndGoWithTheFolder) {
  constexpr int kBound = 4096, kFiles = kBound + 60;
  Start();
  const fs::path p = Folder("P"), many = p / "many", outside = tmp_.path() / "outside";
  fs::create_directories(many);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    Write(outside / name, kPlain);
    fs::create_hard_link(outside / name, many / name);
  }
  Show("1", p);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (LinesWith("more than one link").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  Barrier();
  // Another one arriving past the bound: still no watch of its own.
  Write(outside / "late", kPlain);
  fs::create_hard_link(outside / "late", many / "late");
  Barrier();
  Barrier();
  const auto lines = LinesWith("more than one link");
  ASSERT_EQ(lines.size(), 1u) << Slurp(tmp_.path() / "monitor.err");
  EXPECT_NE(lines[0].find(std::to_string(kBound)), std::string::npos) << lines[0];
  // P, P/many and the barrier's folder, and the bound's files.
  EXPECT_TRUE(AwaitWatches(3 + kBound)) << MonitorWatching().watches << " watches";
  const fs::path q = Folder("Q");
  Show("1", q);
  Barrier();
  EXPECT_TRUE(AwaitWatches(2)) << MonitorWatching().watches << " watches once P is no longer shown";
}

}  // namespace
