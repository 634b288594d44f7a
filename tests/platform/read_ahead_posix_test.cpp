#include "platform/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/posix/reader_process.h"
#include "support/read_ahead_fixture.h"
#include "support/tempdir.h"
#include "support/window_plan.h"

namespace {

using platform::FileRead;
using Outcome = FileRead::Outcome;
using testsupport::Plan;
using ReadAheadTest = testsupport::ReadAheadTest;

// What is not a regular file by the time it is read is closed unread, a link
// is not followed, and a name that leads elsewhere by the turn is told.
TEST_F(ReadAheadTest, OnlyRegularFilesAreReadAndNoLinkIsFollowed) {
  Limits(8, 2, 4, 60000);
  testsupport::TempDir dir;
  testsupport::TempDir outside;
  const auto target = outside.Write("target", std::string(300, 'x'));
  dir.Write("plain", "abc");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(target, dir.path() / "link");
  std::filesystem::create_directory(dir.path() / "sub");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, outside.path().c_str(), IN_OPEN), 0);

  auto fso = platform::CreateNativeFileSystemObject();
  const auto folder = fso->GetFolder(dir.path());
  // Names as a listing made before they changed would give them.
  platform::FileList files(dir.path().native() + "/");
  const struct {
    const char* name;
    Outcome outcome;
    int error;
  } cases[] = {
      {"fifo", Outcome::kNotRegular, 0},  {"link", Outcome::kFailed, ELOOP}, {"sub", Outcome::kNotRegular, 0},
      {"gone", Outcome::kFailed, ENOENT}, {"plain", Outcome::kRead, 0},
  };
  for (const auto& c : cases) files.Add(c.name);
  const auto ahead = platform::ReadAhead::Start(*folder, files, Plan());
  ASSERT_NE(ahead, nullptr);
  FileRead read;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ahead->Next(read));
    EXPECT_EQ(read.outcome, c.outcome);
    EXPECT_EQ(read.error, c.error);
  }
  alignas(inotify_event) char buffer[4096];
  EXPECT_LE(::read(watch, buffer, sizeof buffer), 0) << "the link's target was opened";
  ::close(watch);
  // The plain file's name now leads to another file.
  EXPECT_TRUE(ahead->Current(read));
  std::filesystem::rename(target, dir.path() / "plain");
  EXPECT_FALSE(ahead->Current(read));
}

// No thread of the process opens a listed file: the reader's own process
// does, and it holds nothing of the process's but its socket, the folder it
// reads and the inotify instance of linked files (so a reader stuck in a file
// system keeps no held file, hold service connection or display). Only
// network and FUSE folders get one, so it is forced here for the local one.
TEST_F(ReadAheadTest, FilesAreOpenedByAReaderProcessThatHoldsNothingElse) {
  platform::posix::ForceReaderProcesses(true);
  struct Unforce {
    ~Unforce() { platform::posix::ForceReaderProcesses(false); }
  } unforce;
  Limits(8, 2, 4, 60000);
  testsupport::TempDir dir;
  const auto plain = dir.Write("plain", "abc");
  const int notify = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (notify < 0) GTEST_SKIP() << "no fanotify here: " << std::strerror(errno);
  ASSERT_EQ(::fanotify_mark(notify, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, plain.c_str()), 0)
      << std::strerror(errno);
  // Held by this process while the readers start: never by theirs.
  const int kept = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);

  auto fso = platform::CreateNativeFileSystemObject();
  const auto folder = fso->GetFolder(dir.path());
  platform::FileList files(dir.path().native() + "/");
  files.Add("plain");
  const auto ahead = platform::ReadAhead::Start(*folder, files, Plan());
  ASSERT_NE(ahead, nullptr);
  FileRead read;
  ASSERT_TRUE(ahead->Next(read));
  EXPECT_EQ(read.outcome, Outcome::kRead);
  pid_t opener = -1;
  alignas(fanotify_event_metadata) char buffer[4096];
  for (pollfd p{notify, POLLIN, 0}; opener < 0 && ::poll(&p, 1, 10000) == 1;) {
    ssize_t n = ::read(notify, buffer, sizeof buffer);
    for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buffer); n > 0 && FAN_EVENT_OK(m, n);
         m = FAN_EVENT_NEXT(m, n)) {
      if (m->fd >= 0) ::close(m->fd);
      if (m->pid != ::getpid()) opener = m->pid;
    }
  }
  ::close(notify);
  ::close(kept);
  ASSERT_GT(opener, 0) << "no other process opened the file";
  std::ifstream comm("/proc/" + std::to_string(opener) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "velmorix-reader");
  std::size_t descriptors = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(opener) + "/fd")) {
    ++descriptors;
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec), plain) << "the reader holds the process's file";
  }
  EXPECT_LE(descriptors, 3u);
}

// The cores are those the process may run on, as a container's cgroup or
// taskset leaves them, not all the machine's.
TEST_F(ReadAheadTest, TheCoresCountedAreThoseTheProcessMayRunOn) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "one core only: no narrower affinity to set";
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t narrowed = platform::UsableCpus();
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(narrowed, 1U);
  EXPECT_EQ(platform::UsableCpus(), static_cast<std::size_t>(CPU_COUNT(&before)));
}

}  // namespace

// Only a file system that may stop answering, or one that cannot be told,
// gets reader processes; a local one is read by the threads (FUSE is the
// stall tests' own).
TEST(ReaderProcessChoice, OnlyFileSystemsThatMayStopAnsweringOrCannotBeTold) {
  testsupport::TempDir dir;
  const int local = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(local, 0);
  struct Case {
    const char* what;
    int fd;
    bool forced;
    bool process;
  };
  const Case cases[] = {
      {"local folder", local, false, false},
      {"local folder, processes forced", local, true, true},
      {"no descriptor: type cannot be told", -1, false, true},
  };
  for (const Case& c : cases) {
    platform::posix::ForceReaderProcesses(c.forced);
    EXPECT_EQ(platform::posix::MayStopAnswering(c.fd), c.process) << c.what;
  }
  platform::posix::ForceReaderProcesses(false);
  ::close(local);
}
