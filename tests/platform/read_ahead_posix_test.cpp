#include "platform/read_ahead.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
