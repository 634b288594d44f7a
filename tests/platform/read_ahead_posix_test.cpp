#include "platform/read_ahead.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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
      {"fifo", Outcome::kNotRegular, 0}, {"link", Outcome::kFailed, ELOOP}, {"sub", Outcome::kNotRegular, 0},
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

// The names changed since the read are known from a watch on the folder;
// where it lost events or names, a name is looked at again.
TEST_F(ReadAheadTest, ANameIsLookedAtAgainWhereTheWatchLostTrack) {
  std::size_t queued = 16384;
  if (std::FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%zu", &queued) != 1) queued = 16384;
    std::fclose(f);
  }
  const struct {
    const char* what;
    std::size_t names;   // distinct scratch names
    std::size_t rounds;  // creates and deletes of each
  } cases[] = {
      {"events dropped", 1, queued / 2 + 100},
      {"too many names", 5000, 1},
  };
  Limits(8, 2, 4, 60000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    testsupport::TempDir outside;
    dir.Write("plain", "abc");
    const auto other = outside.Write("other", "xyz");
    auto fso = platform::CreateNativeFileSystemObject();
    const auto folder = fso->GetFolder(dir.path());
    const platform::FileList files = folder->ListFiles();
    const auto ahead = platform::ReadAhead::Start(*folder, files, Plan());
    ASSERT_NE(ahead, nullptr);
    FileRead read;
    ASSERT_TRUE(ahead->Next(read));
    ASSERT_EQ(read.outcome, Outcome::kRead);
    for (std::size_t round = 0; round < c.rounds; ++round)
      for (std::size_t n = 0; n < c.names; ++n) {
        const auto scratch = dir.Write("s" + std::to_string(n), "");
        std::filesystem::remove(scratch);
      }
    std::filesystem::rename(dir.path() / "plain", outside.path() / "was-plain");
    std::filesystem::copy_file(other, dir.path() / "plain");
    EXPECT_FALSE(ahead->Current(read));
  }
}

}  // namespace
