#pragma once

// The runtime the tests install in place of the window system's: it records
// message boxes and yields, answers with the arguments and folder it is
// given, and throws Ended where the real one would end the process.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime.h"

namespace testsupport {

// What End throws in place of ending the test process; not a std::exception,
// so no guarded step can swallow it.
struct Ended {
  int status;
};

class FakeRuntime final : public platform::Runtime {
 public:
  void DoEvents() override {
    ++yields;
    if (onYield) onYield();
  }
  std::string CommandLine() override { return arguments; }
  std::filesystem::path ProgramFolder() override { return folder; }
  void MsgBox(const std::string& prompt, const std::string& title) override {
    boxes.emplace_back(prompt, title);
  }
  [[noreturn]] void End(int status) override { throw Ended{status}; }

  std::string arguments = "/S";
  std::filesystem::path folder = "/nonexistent";
  std::vector<std::pair<std::string, std::string>> boxes;
  int yields = 0;
  // Runs at every yield, after the count (a Qt or Win32 loop, a fault, a swap).
  std::function<void()> onYield;
};

}  // namespace testsupport
