#pragma once

// The read-ahead tests' fixture: limits set per test and put back, and the
// lines the readers write on standard error.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_open.h"
#include "platform/read_ahead.h"
#include "platform/runtime.h"

namespace testsupport {

// The identity of the file a path names now, as the file layer's open sees it.
inline platform::FileIdentity IdentityOf(const std::filesystem::path& path) {
  namespace w32 = platform::win32api;
  const w32::HANDLE h =
      w32::CreateFileW(path.c_str(), w32::FILE_READ_DATA,
                       w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE | w32::FILE_SHARE_DELETE, nullptr,
                       w32::OPEN_EXISTING, w32::FILE_ATTRIBUTE_NORMAL, 0);
  EXPECT_NE(h, w32::INVALID_HANDLE_VALUE) << path;
  const platform::FileIdentity identity = platform::IdentifyHandle(h).identity;
  w32::CloseHandle(h);
  return identity;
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

}  // namespace testsupport
