// The fingerprint of a file read ahead of its turn: made from that one read,
// whatever the file became since, and refused for a file this process holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "detect/modMei.h"
#include "platform/failure.h"
#include "platform/file_open.h"
#include "platform/filesystem.h"
#include "platform/memory_window.h"
#include "platform/read_ahead.h"
#include "platform/win32_file_api.h"
#include "support/read_ahead_fixture.h"
#include "support/tempdir.h"

namespace {

namespace w32 = platform::win32api;
using Outcome = platform::FileRead::Outcome;

const std::string kSuffix = "79914R102910492019018";

using testsupport::IdentityOf;

class ReadAheadFingerprint : public ::testing::Test {
 protected:
  // The one file's read, taken as its turn takes it.
  platform::FileRead ReadOf(const std::string& name) {
    folder_ = platform::CreateNativeFileSystemObject()->GetFolder(dir.path());
    files_ = folder_->ListFiles();
    const auto ahead = platform::ReadAhead::Start(*folder_, files_, modMei::Plan(202));
    EXPECT_NE(ahead, nullptr);
    platform::FileRead read;
    while (ahead && ahead->Next(read) && read.name != std::filesystem::path(name).native()) {
    }
    return read;
  }
  // The row an open at the file's turn would give.
  platform::DetectedFile OpenedAtTurn(const std::filesystem::path& path) {
    const w32::HANDLE h =
        platform::OpenFileAt({folder_.get(), nullptr}, path.c_str(), w32::FILE_READ_DATA,
                             w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE | w32::FILE_SHARE_DELETE);
    EXPECT_NE(h, w32::INVALID_HANDLE_VALUE);
    platform::DetectedFile file = platform::IdentifyHandle(h);
    w32::CloseHandle(h);
    return file;
  }
  modMei::Fingerprinted Turn(const std::filesystem::path& path, const platform::FileRead& read) {
    return modMei::ComputeFingerprint(path, 202, window.Text1(), read, *folder_);
  }

  testsupport::TempDir dir;
  platform::MemoryWindow window;
  std::unique_ptr<platform::Folder> folder_;
  platform::FileList files_;
};

// Rewritten, grown past 4520 bytes or cut short after its read: the text is
// that of the bytes the read took (1000 bytes of 01), from the read's own
// length, with the identity of the file it opened.
TEST_F(ReadAheadFingerprint, AFileChangedAfterItsReadIsFingerprintedFromThatRead) {
  const struct {
    const char* what;
    std::string now;
    std::string nowText;  // what an open at the turn would give
  } cases[] = {
      {"rewritten", std::string(1000, '\x02'), "650650" + kSuffix},
      {"grown long", std::string(5000, '\x02'), "650650" + kSuffix},
      {"cut short", std::string(10, '\x01'), "90" + kSuffix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.Write(c.what, std::string(1000, '\x01'));
    const platform::FileRead read = ReadOf(c.what);
    ASSERT_EQ(read.outcome, Outcome::kRead);
    dir.Write(c.what, c.now);  // in place: the same file
    EXPECT_EQ(modMei::Fingerprint(path, 202), c.nowText);
    const modMei::Fingerprinted f = Turn(path, read);
    EXPECT_EQ(f.text, "CACA" + kSuffix);
    EXPECT_EQ(window.Text1().Text(), "CACA" + kSuffix);
    EXPECT_EQ(f.file.identity, IdentityOf(path));
    EXPECT_EQ(f.file.path, path);
    const platform::DetectedFile opened = OpenedAtTurn(path);
    EXPECT_EQ(f.file.folder, folder_->Identity());
    EXPECT_EQ(f.file.folder, opened.folder);
    EXPECT_EQ(f.file.top, opened.top);
    EXPECT_FALSE(f.file.top.empty());
    std::filesystem::remove(path);
  }
}

// The sharing rule is the turn's: a file held without read sharing since its
// read fails as its open would, and reads again once let go of.
TEST_F(ReadAheadFingerprint, AFileHeldSinceItsReadFailsItsFingerprint) {
  const auto path = dir.Write("held", std::string(1000, '\x01'));
  const platform::FileRead read = ReadOf("held");
  ASSERT_EQ(read.outcome, Outcome::kRead);
  const w32::HANDLE held =
      w32::CreateFileW(path.c_str(), w32::FILE_READ_DATA, w32::FILE_SHARE_WRITE | w32::FILE_SHARE_DELETE,
                       nullptr, w32::OPEN_EXISTING, w32::FILE_ATTRIBUTE_NORMAL, 0);
  ASSERT_GT(held, 0);
  window.Text1().SetText("before");
  EXPECT_THROW(Turn(path, read), platform::Failure);
  EXPECT_EQ(window.Text1().Text(), "before");
  w32::CloseHandle(held);
  EXPECT_EQ(Turn(path, read).text, "CACA" + kSuffix);
}

// A read that did not come, or came for other windows, gives no fingerprint.
TEST_F(ReadAheadFingerprint, AReadThatFailedGivesNoFingerprint) {
  const auto path = dir.Write("f", std::string(1000, '\x01'));
  platform::FileRead good = ReadOf("f");
  ASSERT_EQ(good.outcome, Outcome::kRead);
  EXPECT_EQ(Turn(path, good).text, "CACA" + kSuffix);
  for (const Outcome outcome :
       {Outcome::kFailed, Outcome::kNotRegular, Outcome::kTimedOut, Outcome::kSkipped}) {
    platform::FileRead bad = good;
    bad.outcome = outcome;
    EXPECT_THROW(Turn(path, bad), platform::Failure) << static_cast<int>(outcome);
  }
  platform::FileRead other = good;
  other.a.resize(300);
  other.b.resize(300);
  EXPECT_THROW(Turn(path, other), platform::Failure);
}

// The windows' exact edges, read ahead as at the turn: a byte changed at
// each first and last counted offset changes the text, one just outside
// does not, on either side of 4520 bytes; files that end inside a window
// give what their direct fingerprint gives.
TEST_F(ReadAheadFingerprint, TheWindowsEdgesAreTheSameReadAhead) {
  const auto hex = [](int a, int b) {
    char t[32];
    std::snprintf(t, sizeof t, "%X%X", a, b);
    return t + kSuffix;
  };
  const struct {
    std::size_t length;
    std::size_t changed;  // offset set to 2 (all others 1); length for none
    std::string text;
  } cases[] = {
      {4519, 0, hex(202, 202)},    {4519, 1, hex(209, 202)},    {4519, 202, hex(209, 202)},
      {4519, 203, hex(202, 202)},  {4519, 400, hex(202, 202)},  {4519, 401, hex(202, 209)},
      {4519, 602, hex(202, 209)},  {4519, 603, hex(202, 202)},  {4520, 3910, hex(202, 202)},
      {4520, 3911, hex(209, 202)}, {4520, 4112, hex(209, 202)}, {4520, 4113, hex(202, 202)},
      {4520, 4310, hex(202, 202)}, {4520, 4311, hex(202, 209)}, {4520, 4512, hex(202, 209)},
      {4520, 4513, hex(202, 202)}, {4520, 400, hex(202, 202)},  {4520, 202, hex(202, 202)},
      {202, 202, hex(201, 0)},     {203, 203, hex(202, 0)},     {402, 402, hex(202, 1)},
      {603, 603, hex(202, 202)},   {4519, 4519, hex(202, 202)}, {4520, 4520, hex(202, 202)},
  };
  std::vector<std::filesystem::path> paths;
  for (const auto& c : cases) {
    std::string bytes(c.length, '\x01');
    if (c.changed < c.length) bytes[c.changed] = '\x02';
    paths.push_back(dir.Write("f" + std::to_string(c.length) + "-" + std::to_string(c.changed), bytes));
  }
  folder_ = platform::CreateNativeFileSystemObject()->GetFolder(dir.path());
  files_ = folder_->ListFiles();
  const auto ahead = platform::ReadAhead::Start(*folder_, files_, modMei::Plan(202));
  ASSERT_NE(ahead, nullptr);
  std::map<std::filesystem::path::string_type, platform::FileRead> reads;
  for (platform::FileRead read; ahead->Next(read);) reads[read.name] = read;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(paths[i].filename().string());
    const auto read = reads.find(paths[i].filename().native());
    ASSERT_NE(read, reads.end());
    ASSERT_EQ(read->second.outcome, Outcome::kRead);
    EXPECT_EQ(read->second.length, static_cast<std::int64_t>(cases[i].length));
    EXPECT_EQ(Turn(paths[i], read->second).text, cases[i].text);
    EXPECT_EQ(modMei::Fingerprint(paths[i], 202), cases[i].text) << "opened at the turn";
  }
}

// The read of one file never makes another's fingerprint: a read handed to
// the wrong name fails that file's step and leaves the slot as it was.
TEST_F(ReadAheadFingerprint, AReadOfAnotherNameGivesNoFingerprint) {
  const auto path = dir.Write("f", std::string(1000, '\x01'));
  dir.Write("g", std::string(1000, '\x02'));
  const platform::FileRead ofG = ReadOf("g");
  ASSERT_EQ(ofG.outcome, Outcome::kRead);
  window.Text1().SetText("before");
  EXPECT_THROW(Turn(path, ofG), platform::Failure);
  EXPECT_EQ(window.Text1().Text(), "before");
  platform::FileRead prefix = ofG;
  prefix.name = std::filesystem::path("f").native() + prefix.name;  // "fg": the name must match whole
  EXPECT_THROW(Turn(path, prefix), platform::Failure);
  EXPECT_EQ(Turn(path, ReadOf("f")).text, "CACA" + kSuffix);
}

}  // namespace
