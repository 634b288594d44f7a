// A local folder's files read through the readers' io_uring rings and
// through the plain calls give the same: each kind of entry and each
// failure, every regular file's windows, and no file left open.
#include "platform/posix/uring_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/read_ahead.h"
#include "support/read_ahead_fixture.h"
#include "support/tempdir.h"
#include "support/window_plan.h"

namespace {

using platform::FileRead;
using Outcome = FileRead::Outcome;
using testsupport::Expected;
using testsupport::Plan;
using ReadAheadTest = testsupport::ReadAheadTest;

// The process's descriptors on files of `folder`.
std::size_t OpenIn(const std::filesystem::path& folder) {
  // Counts the entries of /proc/self/fd whose link target starts with the folder's path plus a
  // slash, so the folder's own descriptor is not counted. A link that cannot be read gives an
  // empty path and is skipped, so a descriptor closed during the walk does no harm.
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind(folder.string() + "/", 0) == 0) ++n;
  }
  return n;
}

// Puts the plain calls back however the test ends.
struct Plain {
  // The destructor always turns the forced plain calls off again, even when an ASSERT leaves the
  // scope early, so later tests are not left on the plain calls.
  explicit Plain(bool on) { platform::ForcePlainReads(on); }
  ~Plain() { platform::ForcePlainReads(false); }
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;
};

TEST_F(ReadAheadTest, LocalFilesReadThroughTheRingAsThroughThePlainCalls) {
  testsupport::TempDir dir;
  testsupport::TempDir outside;
  const auto target = outside.Write("target", std::string(300, 'x'));
  struct Case {
    std::string name;
    Outcome outcome;
    int error;
    std::string bytes;  // of a regular file
  };
  std::vector<Case> cases;
  const std::vector<std::string> contents = testsupport::Contents(2);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    cases.push_back({"f" + std::to_string(i), Outcome::kRead, 0, contents[i]});
    dir.Write(cases.back().name, contents[i]);
  }
  // The fifo and "sub" must come back as not regular. "link" points at a file outside the folder
  // and must fail with ELOOP, so the reader must not follow a final symlink. "gone" is listed but
  // never made, so it fails with ENOENT.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(target, dir.path() / "link");
  std::filesystem::create_directory(dir.path() / "sub");
  std::filesystem::create_hard_link(dir.path() / "f3", dir.path() / "linked");
  cases.push_back({"fifo", Outcome::kNotRegular, 0, {}});
  cases.push_back({"link", Outcome::kFailed, ELOOP, {}});
  cases.push_back({"sub", Outcome::kNotRegular, 0, {}});
  cases.push_back({"gone", Outcome::kFailed, ENOENT, {}});
  cases.push_back({"linked", Outcome::kRead, 0, contents[3]});
  // More than one batch, every kind in each and at its edges.
  for (std::size_t i = 0, n = cases.size(); i < n; ++i) {
    Case again = cases[i];
    again.name += "-2";
    if (again.outcome == Outcome::kRead) dir.Write(again.name, again.bytes);
    if (again.name == "sub-2") std::filesystem::create_directory(dir.path() / again.name);
    if (again.name == "fifo-2") {
      ASSERT_EQ(::mkfifo((dir.path() / again.name).c_str(), 0600), 0);
    }
    if (again.name == "link-2") std::filesystem::create_symlink(target, dir.path() / again.name);
    cases.push_back(again);
  }

  bool noRing = false;
  // The ring pass runs first. Without a ring it only sets noRing, the plain pass still runs, and
  // the test then ends as skipped instead of passing.
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain calls" : "ring");
    const Plain forced(plain);
    const bool ring = !plain && platform::posix::UringReady();
    if (!plain && !ring) {
      noRing = true;
      continue;
    }
    Limits(64, 2, 4, 60000);
    auto fso = platform::CreateNativeFileSystemObject();
    const auto folder = fso->GetFolder(dir.path());
    platform::FileList files(dir.path().native() + "/");
    for (const Case& c : cases) files.Add(c.name);
    // The counter is read before and after the run. The difference must equal every case, failures
    // included, on the ring pass, and zero on the plain pass.
    const std::size_t byRing = platform::posix::UringFilesRead();
    {
      // This inner scope destroys the read-ahead before the ring counter and the open descriptors
      // are checked.
      const auto ahead = platform::ReadAhead::Start(*folder, files, Plan());
      ASSERT_NE(ahead, nullptr);
      FileRead read;
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ahead->Next(read));
        EXPECT_EQ(read.name, c.name);
        EXPECT_EQ(read.outcome, c.outcome);
        EXPECT_EQ(read.error, c.error);
        if (c.outcome != Outcome::kRead) continue;
        EXPECT_EQ(read.identity, testsupport::IdentityOf(dir.path() / c.name));
        EXPECT_EQ(read.length, static_cast<std::int64_t>(c.bytes.size()));
        // Files under 4520 bytes expect windows at offsets 0 and 400. Longer files, such as one of
        // 5000 bytes, expect them at 3910 and 4310.
        const bool shortFile = c.bytes.size() < 4520;
        EXPECT_EQ(read.a, Expected(c.bytes, shortFile ? 0 : 3910));
        EXPECT_EQ(read.b, Expected(c.bytes, shortFile ? 400 : 4310));
      }
      // Once every listed name has come, Next reports no more.
      EXPECT_FALSE(ahead->Next(read));
    }
    const std::size_t readByRing = platform::posix::UringFilesRead() - byRing;
    EXPECT_EQ(readByRing, ring ? cases.size() : 0U);
    // Every file closed again, read or not.
    EXPECT_EQ(OpenIn(dir.path()), 0U);
  }
  // Reached only when the ring pass was skipped. The plain pass has already been checked by then.
  if (noRing) GTEST_SKIP() << "the kernel gives no io_uring ring here: only the plain calls were tried";
}

}  // namespace
