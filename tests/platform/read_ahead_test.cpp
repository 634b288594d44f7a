// The readers: each file of a listing from its own open, in order, and the
// pool over a reader of its own: bounds, and files whose reads do not answer.
#include "platform/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/read_ahead_fixture.h"
#include "support/tempdir.h"
#include "support/window_plan.h"

namespace {

using platform::FileRead;
using Outcome = FileRead::Outcome;
using testsupport::Expected;
using testsupport::Lines;
using testsupport::Plan;
using ReadAheadTest = testsupport::ReadAheadTest;

// Every file of the listing, in its order, with its own identity, length and
// the windows its length places.
TEST_F(ReadAheadTest, GivesEachFileOfTheListingInOrderFromItsOwnOpen) {
  Limits(8, 3, 4, 60000);
  testsupport::TempDir dir;
  const std::vector<std::string> contents = testsupport::Contents(6);
  for (std::size_t i = 0; i < contents.size(); ++i) dir.Write("f" + std::to_string(i), contents[i]);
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
    ASSERT_EQ(read.outcome, Outcome::kRead) << "error " << read.error;
    EXPECT_EQ(path.filename().native(), read.name);
    const std::string& bytes = contents[std::stoul(path.filename().string().substr(1))];
    EXPECT_EQ(read.identity, testsupport::IdentityOf(path));
    EXPECT_EQ(read.length, static_cast<std::int64_t>(bytes.size()));
    const bool shortFile = bytes.size() < 4520;
    EXPECT_EQ(read.a, Expected(bytes, shortFile ? 0 : 3910));
    EXPECT_EQ(read.b, Expected(bytes, shortFile ? 400 : 4310));
    EXPECT_TRUE(ahead->Current(read));
  }
  EXPECT_FALSE(ahead->Next(read));
}

// A reader of names "0", "1", ... whose reads wait while their name is held
// back; it tells each read's index with how many files were taken by then.
class GateReader final : public platform::FileReader {
 public:
  using Char = platform::FileList::value_type;
  explicit GateReader(const std::atomic<std::size_t>& taken) : taken_(taken) {}
  void Read(const Char* native, const platform::WindowPlan& plan, FileRead& out) const override {
    const std::string name = std::filesystem::path(native).string();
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
  bool Names(const Char*, const platform::FileIdentity&) const override { return true; }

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
  for (const std::string& n : names) files.Add(std::filesystem::path(n).native());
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
    EXPECT_EQ(read.name, std::filesystem::path(std::to_string(i)).native());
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
    const auto ahead =
        platform::ReadAhead::Start(reader, files, Plan(), device, "/media/" + std::to_string(device));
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
    const auto ahead =
        platform::ReadAhead::Start(reader, files, Plan(), device, "/d" + std::to_string(device));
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

// A reader takes a few files at once: where it is stuck on one, the files
// it took with it are skipped, never read, while the other readers' files
// are given as they were read, or time out by themselves.
TEST_F(ReadAheadTest, FilesTakenWithAStuckReadAreSkippedByThemselves) {
  Limits(16, 2, 4, 1000);
  Lines lines;
  std::atomic<std::size_t> taken{0};
  auto reader = std::make_shared<GateReader>(taken);
  reader->Hold("2");
  reader->Hold("6");
  const platform::FileList files = Names(Numbered(12));
  std::vector<Outcome> outcomes;
  {
    const auto ahead = platform::ReadAhead::Start(reader, files, Plan(), 21, "/d21");
    FileRead read;
    while (ahead->Next(read)) outcomes.push_back(read.outcome);
  }
  ASSERT_EQ(outcomes.size(), 12u);
  EXPECT_EQ(outcomes[0], Outcome::kRead);
  EXPECT_EQ(outcomes[1], Outcome::kRead);
  EXPECT_EQ(outcomes[2], Outcome::kTimedOut);
  EXPECT_EQ(outcomes[3], Outcome::kSkipped);
  EXPECT_EQ(outcomes[4], Outcome::kRead);
  EXPECT_EQ(outcomes[5], Outcome::kRead);
  EXPECT_EQ(outcomes[6], Outcome::kTimedOut);
  EXPECT_EQ(outcomes[7], Outcome::kSkipped);
  reader->Release("2");
  reader->Release("6");
  lines.Await("/d21 answers again");
  EXPECT_EQ(platform::ReadersLeftBehind(), 0u);
  for (const auto& r : reader->Reads())
    EXPECT_TRUE(r.name != "3" && r.name != "7") << r.name << ", taken with a stuck read, was read";
}

// A reader whose requests can be cancelled, as CancelSynchronousIo does on
// Windows: a read of "stuck" waits until its thread's cancel ends it.
class CancellableReader final : public platform::FileReader {
 public:
  using Char = platform::FileList::value_type;
  class ThreadCancel final : public platform::ReaderCancel {
   public:
    explicit ThreadCancel(const CancellableReader& owner) : owner_(owner) {}
    void Cancel() override {
      const std::lock_guard lock(owner_.mutex_);
      cancelled_ = true;
      ++owner_.cancels_;
      owner_.changed_.notify_all();
    }
    void Rearm() override {
      const std::lock_guard lock(owner_.mutex_);
      cancelled_ = false;
    }
    bool cancelled_ = false;  // under the owner's lock

   private:
    const CancellableReader& owner_;
  };

  void Read(const Char* native, const platform::WindowPlan& plan, FileRead& out) const override {
    const std::string name = std::filesystem::path(native).string();
    out.Reset(plan);
    out.outcome = Outcome::kRead;
    out.identity = {1, std::hash<std::string>{}(name), true};
    if (name != "stuck") return;
    const std::shared_ptr<ThreadCancel> mine = Mine();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return mine->cancelled_ || released_; });
    if (mine->cancelled_) out.outcome = Outcome::kTimedOut;
  }
  bool Names(const Char*, const platform::FileIdentity&) const override { return true; }
  std::shared_ptr<platform::ReaderCancel> Canceller() const override { return Mine(); }

  // Lets every stuck read go, cancelled or not.
  void ReleaseAll() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int Cancels() const {
    const std::lock_guard lock(mutex_);
    return cancels_;
  }

 private:
  std::shared_ptr<ThreadCancel> Mine() const {
    const std::lock_guard lock(mutex_);
    std::shared_ptr<ThreadCancel>& mine = byThread_[std::this_thread::get_id()];
    if (!mine) mine = std::make_shared<ThreadCancel>(*this);
    return mine;
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::map<std::thread::id, std::shared_ptr<ThreadCancel>> byThread_;
  mutable int cancels_ = 0;
  bool released_ = false;
};

// A read given up is cancelled: its reader comes back at once, the rest of
// its listing is skipped as for a read left behind, and the next listing of
// its file system is read again. A cancel is no answer: nothing says the
// file system is back.
TEST_F(ReadAheadTest, AReadGivenUpIsCancelledAndItsReaderComesBack) {
  Limits(4, 1, 4, 300);
  Lines lines;
  auto reader = std::make_shared<CancellableReader>();
  const auto backInTime = [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (platform::ReadersLeftBehind() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return platform::ReadersLeftBehind() == 0;
  };
  {
    const platform::FileList files = Names({"a", "b", "stuck", "c", "d", "e", "f", "g", "h"});
    const auto ahead = platform::ReadAhead::Start(reader, files, Plan(), 31, "/share/31");
    std::vector<Outcome> out;
    FileRead read;
    while (ahead->Next(read)) {
      out.push_back(read.outcome);
      // The rest is asked for only once the cancelled reader is back.
      if (read.outcome == Outcome::kTimedOut) {
        EXPECT_TRUE(backInTime()) << "the cancelled reader stays";
      }
    }
    const std::vector<Outcome> want = {Outcome::kRead,    Outcome::kRead,    Outcome::kTimedOut,
                                       Outcome::kSkipped, Outcome::kSkipped, Outcome::kSkipped,
                                       Outcome::kSkipped, Outcome::kSkipped, Outcome::kSkipped};
    EXPECT_EQ(out, want);
  }
  EXPECT_EQ(reader->Cancels(), 1);
  {
    const platform::FileList files = Names({"i", "j"});
    const auto ahead = platform::ReadAhead::Start(reader, files, Plan(), 31, "/share/31");
    FileRead read;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(ahead->Next(read));
      EXPECT_EQ(read.outcome, Outcome::kRead);
    }
  }
  reader->ReleaseAll();
  EXPECT_TRUE(backInTime());
  EXPECT_EQ(lines.All(), (std::vector<std::string>{"/share/31 does not answer"}));
}

// A reader whose names the caches never tell: each is checked by a reader at
// its turn. "moved" leads to another file by then, "stuck" does not answer
// while held; the others stand.
class LookUpReader final : public platform::FileReader {
 public:
  using Char = platform::FileList::value_type;
  void Read(const Char* native, const platform::WindowPlan& plan, FileRead& out) const override {
    out.Reset(plan);
    out.outcome = Outcome::kRead;
    out.identity = {1, std::hash<std::string>{}(std::filesystem::path(native).string()), true};
    out.length = 1;
  }
  bool Names(const Char*, const platform::FileIdentity&) const override { return false; }
  bool Recheck(const Char* native, const platform::FileIdentity&, const platform::WindowPlan& plan,
               FileRead& out) const override {
    const std::string name = std::filesystem::path(native).string();
    std::unique_lock lock(mutex_);
    checks_.push_back({name, std::this_thread::get_id()});
    changed_.wait(lock, [&] { return !held_.contains(name); });
    if (name != "moved") return true;
    out.Reset(plan);
    out.outcome = Outcome::kRead;
    out.identity = kOther;
    out.a.assign(plan.size, 'm');
    return false;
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
  struct Check {
    std::string name;
    std::thread::id thread;
  };
  std::vector<Check> Checks() const {
    const std::lock_guard lock(mutex_);
    return checks_;
  }
  static constexpr platform::FileIdentity kOther{2, 99, true};

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<Check> checks_;
  std::set<std::string> held_;
};

// A name that must be looked up is checked by a reader, never by the
// caller: one that leads to another file by now gives that file as read
// now, one that does not answer fails by itself, and the names after it on
// its file system are skipped until it comes back.
TEST_F(ReadAheadTest, ANameThatMustBeLookedUpIsCheckedByAReaderAndFailsByItselfIfItDoesNotAnswer) {
  Limits(8, 2, 4, 400);
  Lines lines;
  auto reader = std::make_shared<LookUpReader>();
  reader->Hold("stuck");
  const platform::FileList files = Names({"same", "moved", "stuck", "after"});
  const struct {
    bool stands;
    Outcome outcome;
  } cases[] = {{true, Outcome::kRead},
               {false, Outcome::kRead},
               {false, Outcome::kTimedOut},
               {false, Outcome::kSkipped}};
  {
    const auto ahead = platform::ReadAhead::Start(reader, files, Plan(), 31, "/d31");
    FileRead read;
    for (const auto& c : cases) {
      ASSERT_TRUE(ahead->Next(read));
      const std::string name = std::filesystem::path(read.name).string();
      SCOPED_TRACE(name);
      ASSERT_EQ(read.outcome, Outcome::kRead);
      EXPECT_EQ(ahead->Current(read), c.stands);
      EXPECT_EQ(read.outcome, c.outcome);
      if (name == "moved") {
        EXPECT_EQ(read.identity, LookUpReader::kOther) << "the file the name leads to now was not taken";
        EXPECT_EQ(read.a, std::vector<unsigned char>(Plan().size, 'm'));
      }
    }
    EXPECT_FALSE(ahead->Next(read));
  }
  EXPECT_EQ(lines.All(), (std::vector<std::string>{"/d31 does not answer"}));
  const auto checks = reader->Checks();
  ASSERT_EQ(checks.size(), 3u) << "a name of a file system that does not answer was checked";
  for (const auto& c : checks)
    EXPECT_NE(c.thread, std::this_thread::get_id()) << c.name << " checked by the caller";
  reader->Release("stuck");
  lines.Await("/d31 answers again");
  EXPECT_EQ(platform::ReadersLeftBehind(), 0u);
}

// A reader whose every read takes `pause`; it counts the reads at once.
class PacedReader final : public platform::FileReader {
 public:
  using Char = platform::FileList::value_type;
  explicit PacedReader(std::chrono::milliseconds pause) : pause_(pause) {}
  void Read(const Char*, const platform::WindowPlan& plan, FileRead& out) const override {
    {
      const std::lock_guard lock(mutex_);
      maxAtOnce_ = std::max(maxAtOnce_, ++atOnce_);
    }
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    {
      const std::lock_guard lock(mutex_);
      --atOnce_;
    }
    out.Reset(plan);
    out.outcome = Outcome::kRead;
  }
  bool Names(const Char*, const platform::FileIdentity&) const override { return true; }
  std::size_t MaxAtOnce() const {
    const std::lock_guard lock(mutex_);
    return maxAtOnce_;
  }

 private:
  std::chrono::milliseconds pause_;
  mutable std::mutex mutex_;
  mutable std::size_t atOnce_ = 0;
  mutable std::size_t maxAtOnce_ = 0;
};

// Reads that are slow (a cold disk, a share) get more readers, up to the
// most; quick ones keep the few. Told by counting the reads at once: the
// slow reads take five times the mark, the quick ones a thousandth of it.
TEST_F(ReadAheadTest, SlowReadsGetMoreReadersAndQuickOnesKeepTheFew) {
  constexpr std::size_t kReaders = 2, kMost = 8, kFiles = 600;
  const struct {
    const char* what;
    std::chrono::milliseconds pause;
    std::chrono::microseconds slowRead;
    bool grows;
  } cases[] = {
      {"slow", std::chrono::milliseconds(5), std::chrono::milliseconds(1), true},
      {"quick", std::chrono::milliseconds(0), std::chrono::seconds(10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ReadAheadLimits limits;
    limits.ahead = 64;
    limits.readers = kReaders;
    limits.mostReaders = kMost;
    limits.patience = std::chrono::milliseconds(60000);
    limits.slowRead = c.slowRead;
    platform::SetReadAheadLimits(limits);
    auto reader = std::make_shared<PacedReader>(c.pause);
    const platform::FileList files = Names(Numbered(kFiles));
    const auto ahead = platform::ReadAhead::Start(reader, files, Plan(), 1, "folder");
    ASSERT_NE(ahead, nullptr);
    FileRead read;
    for (std::size_t i = 0; i < kFiles; ++i) {
      ASSERT_TRUE(ahead->Next(read));
      ASSERT_EQ(read.outcome, Outcome::kRead);
    }
    EXPECT_LE(reader->MaxAtOnce(), kMost);
    if (c.grows) {
      EXPECT_GT(reader->MaxAtOnce(), kReaders);
      EXPECT_GT(platform::ReadersWanted(), kReaders);
    } else {
      EXPECT_LE(reader->MaxAtOnce(), kReaders);
      EXPECT_EQ(platform::ReadersWanted(), kReaders);
    }
  }
}

// The machine's limits: two readers while reads are quick, up to twice its
// cores (16 at most) while they are slow, and room ahead for all of them.
TEST_F(ReadAheadTest, TheMachinesLimitsFollowItsCores) {
  const std::size_t cpus = platform::UsableCpus();
  ASSERT_GE(cpus, 1U);
  const platform::ReadAheadLimits limits = platform::MachineReadAheadLimits();
  EXPECT_EQ(limits.readers, 2U);
  EXPECT_EQ(limits.mostReaders, std::clamp<std::size_t>(2 * cpus, 2, 16));
  EXPECT_LE(limits.mostReaders, 16U);
  EXPECT_GE(limits.ahead, 8 * limits.mostReaders);
}

// A pool made by the composition reads every listing while it stands, with
// limits of its own; its end waits for no reader, even one still reading,
// and the process's own pool serves again after it.
TEST_F(ReadAheadTest, TheCompositionsPoolServesWhileItStandsAndItsEndWaitsForNoReader) {
  Limits(8, 1, 4, 60000);
  std::atomic<std::size_t> taken{0};
  auto reader = std::make_shared<GateReader>(taken);
  const platform::FileList files = Names(Numbered(20));
  {
    const platform::ReaderPool pool;
    EXPECT_GE(platform::CurrentReadAheadLimits().readers, 2U) << "the process's own limits, not the pool's";
    Limits(8, 3, 4, 60000);
    reader->HoldAll(true);
    auto ahead = platform::ReadAhead::Start(reader, files, Plan(), 1, "folder");
    ASSERT_NE(ahead, nullptr);
    reader->AwaitAtOnce(3);
    ahead.reset();
  }
  // Its readers still in their reads, the pool gone.
  EXPECT_EQ(platform::CurrentReadAheadLimits().readers, 1U);
  reader->HoldAll(false);
  const auto ahead = platform::ReadAhead::Start(reader, files, Plan(), 1, "folder");
  ASSERT_NE(ahead, nullptr);
  FileRead read;
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE(ahead->Next(read));
    EXPECT_EQ(read.name, std::filesystem::path(std::to_string(i)).native());
  }
}

}  // namespace
