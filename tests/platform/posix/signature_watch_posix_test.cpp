// What is not a plain file in the signature file's place is read by nobody
// and hangs nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/signature_watch.h"
#include "support/modules.h"
#include "support/patience.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// The FIFO renamed over the watched file must not block the watch's reading thread; if it did, the
// later plain file would never be read.
TEST(SignatureWatchPosix, AFifoRenamedInFailsItsReadWithoutWaiting) {
  testsupport::ResetModules();
  testsupport::TempDir dir;
  const fs::path file = dir.Write("Signature/main.db", "first");
  auto watch = platform::NativeSignatureWatch(file);
  ASSERT_NE(watch, nullptr);
  ASSERT_EQ(::mkfifo((dir.path() / "Signature/fifo").c_str(), 0644), 0);
  fs::rename(dir.path() / "Signature/fifo", file);
  // A FIFO gives no close of a write, so a write of a plain file follows.
  dir.Write("Signature/main.db.new", "second");
  // The rename puts a regular file holding "second" back in the watched place, after the FIFO.
  fs::rename(dir.path() / "Signature/main.db.new", file);
  platform::SignatureFileRead read;
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
  // Each Take overwrites seen, so a failed read of the FIFO on the way is allowed; only reaching
  // "second" before the patience runs out passes.
  while (seen != "second" && std::chrono::steady_clock::now() < deadline) {
    if (watch->Take(read)) seen = read.read ? read.bytes : "failed: " + read.failure;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(seen, "second") << "the watch's thread waited on the FIFO";
}

// With no plain file after the FIFO, the read taken here is the FIFO's own and must fail with its
// reason.
TEST(SignatureWatchPosix, AFifoSaysWhyItIsNotRead) {
  testsupport::ResetModules();
  testsupport::TempDir dir;
  const fs::path file = dir.Write("Signature/main.db", "first");
  auto watch = platform::NativeSignatureWatch(file);
  ASSERT_NE(watch, nullptr);
  ASSERT_EQ(::mkfifo((dir.path() / "Signature/fifo").c_str(), 0644), 0);
  fs::rename(dir.path() / "Signature/fifo", file);
  platform::SignatureFileRead read;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
  // Polls every 5 ms until Take reports a read or the patience runs out.
  while (!watch->Take(read) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(read.read);
  EXPECT_EQ(read.failure, "it is not a regular file");
}

}  // namespace
