#include "platform/read_ahead.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime.h"
#include "support/tempdir.h"

namespace {

using platform::FileRead;
using Outcome = FileRead::Outcome;

platform::WindowPlan Plan() {
  platform::WindowPlan plan;
  plan.size = 203;
  plan.longFrom = 4520;
  plan.shortA = 0;
  plan.shortB = 400;
  plan.longA = 3910;
  plan.longB = 4310;
  return plan;
}

std::vector<unsigned char> Expected(const std::string& bytes, std::int64_t at) {
  std::vector<unsigned char> out(203, 0);
  for (std::size_t i = 0; i < out.size() && static_cast<std::size_t>(at) + i < bytes.size(); ++i)
    out[i] = static_cast<unsigned char>(bytes[static_cast<std::size_t>(at) + i]);
  return out;
}

// Lines on standard error, as they come from any thread.
class Lines {
 public:
  Lines() {
    platform::SetWarningSink([this](const std::string& line) {
      const std::lock_guard lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    });
  }
  ~Lines() { platform::SetWarningSink(nullptr); }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  void Await(const std::string& line) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::count(lines_.begin(), lines_.end(), line) > 0; });
  }
  std::vector<std::string> All() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = platform::CurrentReadAheadLimits(); }
  void TearDown() override { platform::SetReadAheadLimits(before_); }
  static void Limits(std::size_t ahead, std::size_t readers, std::size_t leftBehind, int patienceMs) {
    platform::ReadAheadLimits limits;
    limits.ahead = ahead;
    limits.readers = readers;
    limits.leftBehind = leftBehind;
    limits.patience = std::chrono::milliseconds(patienceMs);
    platform::SetReadAheadLimits(limits);
  }

 private:
  platform::ReadAheadLimits before_;
};

// Every file of the listing, in its order, with its own identity, length and
// the windows its length places.
TEST_F(ReadAheadTest, GivesEachFileOfTheListingInOrderFromItsOwnOpen) {
  Limits(8, 3, 4, 60000);
  testsupport::TempDir dir;
  const std::size_t sizes[] = {0, 1, 203, 401, 600, 4519, 4520, 5000, 70000};
  std::vector<std::string> contents;
  for (int copy = 0; copy < 6; ++copy) {
    for (const std::size_t size : sizes) {
      std::string bytes(size, '\0');
      for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 7 + contents.size()) % 251);
      dir.Write("f" + std::to_string(contents.size()), bytes);
      contents.push_back(bytes);
    }
  }
  auto fso = platform::CreateNativeFileSystemObject();
  const auto folder = fso->GetFolder(dir.path());
  const platform::FileList files = folder->ListFiles();
  ASSERT_EQ(files.size(), contents.size());
  const auto ahead = platform::ReadAhead::Start(*folder, files, Plan());
  ASSERT_NE(ahead, nullptr);
  std::filesystem::path path;
  FileRead read;
  std::size_t n = 0;
  for (auto cursor = files.Walk(); cursor.Next(path); ++n) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(ahead->Next(read));
    ASSERT_EQ(read.outcome, Outcome::kRead);
    EXPECT_EQ(path.filename().native(), read.name);
    const std::string& bytes = contents[std::stoul(path.filename().native().substr(1))];
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(read.identity, (platform::FileIdentity{st.st_dev, st.st_ino, true}));
    EXPECT_EQ(read.length, static_cast<std::int64_t>(bytes.size()));
    const bool shortFile = bytes.size() < 4520;
    EXPECT_EQ(read.a, Expected(bytes, shortFile ? 0 : 3910));
    EXPECT_EQ(read.b, Expected(bytes, shortFile ? 400 : 4310));
    EXPECT_TRUE(ahead->Current(read));
  }
  EXPECT_FALSE(ahead->Next(read));
}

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

// A reader of names "0", "1", ... whose reads wait while their name is held
// back; it tells each read's index with how many files were taken by then.
class GateReader final : public platform::FileReader {
 public:
  explicit GateReader(const std::atomic<std::size_t>& taken) : taken_(taken) {}
  void Read(const char* name, const platform::WindowPlan& plan, FileRead& out) const override {
    std::unique_lock lock(mutex_);
    reads_.push_back({name, taken_.load()});
    maxAtOnce_ = std::max(maxAtOnce_, ++atOnce_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !all_ && !held_.contains(name); });
    --atOnce_;
    out.outcome = Outcome::kRead;
    out.error = 0;
    out.identity = {1, std::hash<std::string>{}(name), true};
    out.length = 1;
    out.a.assign(plan.size, static_cast<unsigned char>(name[0]));
    out.b.assign(plan.size, 0);
  }
  bool Names(const char*, const platform::FileIdentity&) const override { return true; }

  void HoldAll(bool hold) {
    const std::lock_guard lock(mutex_);
    all_ = hold;
    changed_.notify_all();
  }
  void Hold(const std::string& name) {
    const std::lock_guard lock(mutex_);
    held_.insert(name);
  }
  void Release(const std::string& name) {
    const std::lock_guard lock(mutex_);
    held_.erase(name);
    changed_.notify_all();
  }
  void AwaitAtOnce(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return atOnce_ >= n; });
  }
  struct Read_ {
    std::string name;
    std::size_t taken;
  };
  std::vector<Read_> Reads() const {
    const std::lock_guard lock(mutex_);
    return reads_;
  }
  std::size_t MaxAtOnce() const {
    const std::lock_guard lock(mutex_);
    return maxAtOnce_;
  }

 private:
  const std::atomic<std::size_t>& taken_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<Read_> reads_;
  mutable std::size_t atOnce_ = 0;
  mutable std::size_t maxAtOnce_ = 0;
  std::set<std::string> held_;
  bool all_ = false;
};

platform::FileList Names(const std::vector<std::string>& names) {
  platform::FileList files;
  for (const std::string& n : names) files.Add(n);
  return files;
}

std::vector<std::string> Numbered(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(std::to_string(i));
  return names;
}

// No more files read ahead of the turn than the ring holds, no more reads at
// once than there are readers, and every file given in order.
TEST_F(ReadAheadTest, ReadsNoFurtherAheadThanItsBounds) {
  constexpr std::size_t kAhead = 8, kReaders = 3, kFiles = 60;
  Limits(kAhead, kReaders, 4, 60000);
  std::atomic<std::size_t> taken{0};
  auto reader = std::make_shared<GateReader>(taken);
  reader->HoldAll(true);
  const platform::FileList files = Names(Numbered(kFiles));
  const auto ahead = platform::ReadAhead::Start(reader, files, Plan(), 1, "folder");
  reader->AwaitAtOnce(kReaders);
  EXPECT_EQ(reader->Reads().size(), kReaders);
  reader->HoldAll(false);
  FileRead read;
  for (std::size_t i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(ahead->Next(read));
    ASSERT_EQ(read.outcome, Outcome::kRead);
    EXPECT_EQ(read.name, std::to_string(i));
    taken = i + 1;
  }
  EXPECT_FALSE(ahead->Next(read));
  EXPECT_LE(reader->MaxAtOnce(), kReaders);
  const auto reads = reader->Reads();
  ASSERT_EQ(reads.size(), kFiles);
  for (const auto& r : reads)
    // `taken` is counted after Next returns, so it may lag one file behind.
    EXPECT_LE(std::stoul(r.name), r.taken + kAhead) << r.name << " was read too far ahead";
}

// A file whose read does not answer fails by itself; later files of its file
// system are skipped at once, others read, and once the read comes back its
// file system is read again. One line says it stopped, one that it is back.
TEST_F(ReadAheadTest, AFileThatDoesNotAnswerIsSkippedAndItsFileSystemUntilItComesBack) {
  Limits(8, 3, 4, 400);
  Lines lines;
  std::atomic<std::size_t> taken{0};
  auto reader = std::make_shared<GateReader>(taken);
  reader->Hold("stuck");
  FileRead read;
  const auto outcomes = [&](const std::vector<std::string>& names, std::uint64_t device) {
    const platform::FileList files = Names(names);
    const auto ahead = platform::ReadAhead::Start(reader, files, Plan(), device, "/media/" + std::to_string(device));
    std::vector<Outcome> out;
    while (ahead->Next(read)) out.push_back(read.outcome);
    return out;
  };
  EXPECT_EQ(outcomes({"ok", "stuck"}, 7), (std::vector<Outcome>{Outcome::kRead, Outcome::kTimedOut}));
  EXPECT_EQ(platform::ReadersLeftBehind(), 1u);
  EXPECT_EQ(lines.All(), (std::vector<std::string>{"/media/7 does not answer"}));
  EXPECT_EQ(outcomes({"c", "d"}, 7), (std::vector<Outcome>{Outcome::kSkipped, Outcome::kSkipped}));
  EXPECT_EQ(outcomes({"e"}, 8), (std::vector<Outcome>{Outcome::kRead}));
  for (const auto& r : reader->Reads()) EXPECT_TRUE(r.name != "c" && r.name != "d") << r.name << " was read";

  reader->Release("stuck");
  lines.Await("/media/7 answers again");
  EXPECT_EQ(platform::ReadersLeftBehind(), 0u);
  EXPECT_EQ(outcomes({"f"}, 7), (std::vector<Outcome>{Outcome::kRead}));
  EXPECT_EQ(lines.All().size(), 2u);
}

// Readers stuck in the kernel are replaced only while few are: beyond that
// nothing more is read (so no more get stuck) until they come back.
TEST_F(ReadAheadTest, ReadersLeftBehindAreBounded) {
  Limits(4, 2, 1, 300);
  Lines lines;
  std::atomic<std::size_t> taken{0};
  auto reader = std::make_shared<GateReader>(taken);
  FileRead read;
  const auto one = [&](const std::string& name, std::uint64_t device) {
    const platform::FileList files = Names({name});
    const auto ahead = platform::ReadAhead::Start(reader, files, Plan(), device, "/d" + std::to_string(device));
    EXPECT_TRUE(ahead->Next(read));
    return read.outcome;
  };
  for (const std::uint64_t device : {11, 12, 13}) {
    const std::string name = "stuck" + std::to_string(device);
    reader->Hold(name);
    EXPECT_EQ(one(name, device), Outcome::kTimedOut) << name;
  }
  // Two readers and one replacement, all stuck: none is left to read.
  EXPECT_EQ(platform::ReadersLeftBehind(), 3u);
  EXPECT_EQ(one("g", 14), Outcome::kSkipped);
  for (const std::uint64_t device : {11, 12, 13}) {
    reader->Release("stuck" + std::to_string(device));
    lines.Await("/d" + std::to_string(device) + " answers again");
  }
  EXPECT_EQ(platform::ReadersLeftBehind(), 0u);
  EXPECT_EQ(one("h", 14), Outcome::kRead);
  for (const auto& r : reader->Reads()) EXPECT_NE(r.name, "g");
}

}  // namespace
