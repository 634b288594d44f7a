#pragma once

// Clicks on the monitor's alert window as a user makes them: a virtual X
// display of the test's own, the window found by its title, and xdotool
// pressing a control at its place in the form's layout.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/form_layout.h"
#include "support/child_posix.h"

namespace testsupport {

// X, Y, WIDTH and HEIGHT from `xdotool getwindowgeometry --shell` output.
template <class Four>
void ParseGeometry(const std::string& shellOutput, Four& g) {
  std::istringstream geometry(shellOutput);
  for (std::string line; geometry >> line;) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq);
    const int v = std::atoi(line.c_str() + eq + 1);
    if (k == "X") g[0] = v;
    if (k == "Y") g[1] = v;
    if (k == "WIDTH") g[2] = v;
    if (k == "HEIGHT") g[3] = v;
  }
}

class AlertClicks {
 public:
  // Why no display can be had here, or nothing.
  static std::string Missing() {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool"})
      if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing";
    return {};
  }

  // Starts Xvfb, which picks a free display and names it once it accepts clients.
  explicit AlertClicks(const std::filesystem::path& log) {
    xvfb_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen",
                                                             "0", "1024x768x24", "-nolisten", "tcp", "-ac"},
                                    std::vector<std::string>{"PATH=/usr/bin:/bin"}, log);
    const std::string number = xvfb_->ReadLine();
    if (!number.empty()) display_ = ":" + number;
  }

  const std::string& display() const { return display_; }

  // The monitor's environment on this display in place of offscreen Qt.
  std::vector<std::string> On(std::vector<std::string> env) const {
    for (std::string& e : env)
      if (e.rfind("QT_QPA_PLATFORM=", 0) == 0) e = "QT_QPA_PLATFORM=xcb";
    env.push_back("DISPLAY=" + display_);
    return env;
  }

  // Clicks the middle of `control` in the visible alert window; false where
  // no such window shows.
  bool Click(const platform::layout::Control& control) const {
    const std::string env = "DISPLAY=" + display_ + " ";
    std::string win;
    std::istringstream(
        Shell(env + "xdotool search --onlyvisible --name '^Velmorix Antivirus 2013$' 2>/dev/null")) >>
        win;
    if (win.empty()) return false;
    int g[4] = {0, 0, 0, 0};
    testsupport::ParseGeometry(Shell(env + "xdotool getwindowgeometry --shell " + win), g);
    if (g[2] <= 0 || g[3] <= 0) return false;
    const auto& r = control.place;
    const int x = g[0] + (r.left + r.width / 2) * g[2] / platform::layout::kClientWidth;
    const int y = g[1] + (r.top + r.height / 2) * g[3] / platform::layout::kClientHeight;
    Shell(env + "xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    return true;
  }

 private:
  static std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char b[256];
      for (std::size_t n; (n = std::fread(b, 1, sizeof b, p)) > 0;) out.append(b, n);
      ::pclose(p);
    }
    return out;
  }

  std::unique_ptr<Child> xvfb_;
  std::string display_;
};

}  // namespace testsupport
