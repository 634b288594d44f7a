#pragma once

// The real monitor started from a folder of its own, beside a private
// session bus, the stand-in file manager and the hold service, watched from
// outside: inotify counts the monitor's opens of a plain file "x" in each
// shown folder (one scan opens it a fixed number of times).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_posix.h"
#include "support/holdd_posix.h"
#include "support/opens_posix.h"
#include "support/patience.h"
#include "support/tempdir.h"

namespace testsupport {

// The 10 bytes 01..0A, whose fingerprint the tests' signature files list
// (BD0079914R102910492019018); a plain file differs.
inline const std::string kDetected = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A";
inline const std::string kPlain = "plain text, listed nowhere\n";

inline void Write(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
}

inline std::string Slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The monitor's standard error without the record's entries, which come
// there where there is no journal (as here): what is left are its warnings.
inline std::string Warnings(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (line.rfind("velmorix: record: ", 0) != 0) out.append(line).append("\n");
    at = end + 1;
  }
  return out;
}

// Why no file can be held here, or nothing.
inline std::string HoldsMissing() {
  const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (fd < 0) return std::string("fanotify permission events unavailable: ") + std::strerror(errno);
  ::close(fd);
  return {};
}

class MonitorTest : public ::testing::Test {
 protected:
  // The monitor copied into app/ beside Signature/main.db holding
  // `signatures` (it reads the file from its own folder), a private runtime
  // folder run/ and the folder w/ for the shown folders.
  void Prepare(const std::string& signatures) {
    const std::filesystem::path binary = VELMORIX_BINARY_DIR "/src/app/velmorix";
    fakeBinary_ = VELMORIX_BINARY_DIR "/tools/velmorix-fake-filemanager";
    ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
    ASSERT_TRUE(std::filesystem::exists(fakeBinary_)) << fakeBinary_;
    std::filesystem::create_directories(tmp_.path() / "app");
    monitorBinary_ = tmp_.path() / "app/velmorix";
    std::filesystem::copy_file(binary, monitorBinary_);
    tmp_.Write("app/Signature/main.db", signatures);
    std::filesystem::create_directories(tmp_.path() / "run");
    std::filesystem::permissions(tmp_.path() / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(tmp_.path() / "w");
  }

  // The monitor's and the file manager's environment: the private bus, the
  // test's hold service, offscreen Qt.
  std::vector<std::string> Env() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + address_,
            "QT_QPA_PLATFORM=offscreen",
            "XDG_RUNTIME_DIR=" + (tmp_.path() / "run").string(),
            "HOME=" + tmp_.path().string(),
            "PATH=/usr/bin:/bin",
            "VELMORIX_HOLDD_SOCKET=" + (tmp_.path() / "holdd.sock").string()};
  }

  // A folder below w/ with a plain file "x" (and a detected file "virus" if
  // asked), watched for opens.
  std::filesystem::path Folder(const std::filesystem::path& relative, bool detected = false) {
    const std::filesystem::path folder = tmp_.path() / "w" / relative;
    tmp_.Write(folder / "x", kPlain);
    if (detected) tmp_.Write(folder / "virus", kDetected);
    opens_.Watch(folder);
    return folder;
  }
  int Scans(const std::filesystem::path& folder) { return opens_.Of(folder / "x"); }

  // The private session bus and the test's hold service.
  void StartBusAndHolds() {
    bus_ =
        std::make_unique<Child>(PrivateBusCommand(tmp_.path() / "run/bus"),
                                std::vector<std::string>{"PATH=/usr/bin:/bin"}, tmp_.path() / "run/bus.err");
    address_ = bus_->ReadLine();
    ASSERT_FALSE(address_.empty()) << "dbus-daemon did not start";
    holdd_ = std::make_unique<HoldService>(tmp_.path() / "holdd.sock", tmp_.path() / "holdd.err");
    ASSERT_TRUE(holdd_->ready()) << holdd_->why();
  }
  // The stand-in file manager on the private bus, once it says it is ready.
  void StartFileManager() {
    fm_ = std::make_unique<Child>(std::vector<std::string>{fakeBinary_.string(), "--bus", address_}, Env(),
                                  tmp_.path() / "filemanager.err");
    const std::string ready = fm_->ReadLine();
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << "stand-in file manager: '" << ready << "'";
  }
  void Send(const std::string& command) {
    EXPECT_TRUE(SendCommand(*fm_, command)) << "no acknowledgement of: " << command;
  }

  // Shows `folder` in window `window` and waits until its scan has begun.
  void Show(const std::string& window, const std::filesystem::path& folder) {
    const int before = opens_.Of(folder / "x");
    Send("set /velmorix/window/" + window + " " + FileUri(folder));
    AwaitOpens(folder / "x", before + 1);
  }
  void AwaitOpened(const std::filesystem::path& file) { AwaitOpens(file, opens_.Of(file) + 1); }
  void AwaitOpens(const std::filesystem::path& file, int n) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (opens_.Of(file) < n && monitor_->Running() && std::chrono::steady_clock::now() < deadline)
      opens_.Wait(std::chrono::milliseconds(100));
    ASSERT_GE(opens_.Of(file), n) << "the monitor did not open " << file << " " << n << " times";
  }

  // Waits until a tick has run after this call: a fresh folder shown in the
  // barrier window is scanned by a tick that began after it was announced.
  void Barrier() {
    const std::filesystem::path folder = Folder("barrier" + std::to_string(++barriers_));
    Send("set /velmorix/barrier " + FileUri(folder));
    AwaitOpens(folder / "x", 1);
    if (perScan_ == 0) perScan_ = Scans(folder);
  }

  // The lines of the monitor's standard error that hold `part`.
  std::vector<std::string> LinesWith(const std::string& part) {
    std::vector<std::string> lines;
    std::istringstream in(Slurp(tmp_.path() / "monitor.err"));
    for (std::string line; std::getline(in, line);)
      if (line.find(part) != std::string::npos) lines.push_back(line);
    return lines;
  }

  // After a failure: these logs of the test's folder.
  void PrintLogs(std::initializer_list<const char*> logs) const {
    if (!::testing::Test::HasFailure()) return;
    for (const char* log : logs) std::printf("--- %s\n%s\n", log, Slurp(tmp_.path() / log).c_str());
  }

  TempDir tmp_;
  std::unique_ptr<HoldService> holdd_;
  std::filesystem::path monitorBinary_, fakeBinary_;
  std::string address_;
  std::unique_ptr<Child> bus_, monitor_, fm_;
  Opens opens_;
  int barriers_ = 0;
  int perScan_ = 0;  // opens of one file in one scan, from the first barrier
};

}  // namespace testsupport
