// The composition: the Qt window runtime, the alert window and the code
// behind it, and the platform's backends.
#include <sys/auxv.h>

#include <unistd.h>
#include <QApplication>
#include <QByteArray>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/Form1.h"
#include "platform/event_log.h"
#include "platform/kernel_holds.h"
#include "platform/qt/alert_window.h"
#include "platform/qt/close_signals.h"
#include "platform/qt/dbus_session.h"
#include "platform/qt/dbus_shell_windows.h"
#include "platform/qt/folder_watch_reader.h"
#include "platform/qt/hold_note.h"
#include "platform/qt/runtime.h"
#include "platform/read_ahead.h"
#include "platform/runtime.h"
#include "platform/session.h"
#include "platform/shell_windows.h"
#include "platform/signature_watch.h"
#include "platform/window.h"

namespace {

// The platform Qt will load: "-platform NAME" among the arguments, else
// QT_QPA_PLATFORM, else empty (Qt's own choice).
std::string PlatformAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if ((std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) && i + 1 < argc)
      return argv[i + 1];
    if (std::strncmp(argv[i], "-platform=", 10) == 0) return argv[i] + 10;
  }
  const char* env = std::getenv("QT_QPA_PLATFORM");
  return env != nullptr ? env : "";
}

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Qt ends a process whose window system cannot be reached with an abort
// (and a hint to reinstall): say in one line what is missing and end with
// status 1 instead. Empty when there is something to try.
std::string MissingDisplay(const std::string& platform) {
  const std::string base = platform.substr(0, platform.find(':'));
  if (base == "xcb" && !Set("DISPLAY")) return "no X display (DISPLAY is not set) for the platform xcb";
  if (base.rfind("wayland", 0) == 0 && !Set("WAYLAND_DISPLAY"))
    return "no Wayland display (WAYLAND_DISPLAY is not set) for the platform " + base;
  if (base.empty() && !Set("DISPLAY") && !Set("WAYLAND_DISPLAY"))
    return "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  return {};
}

// The display start-up waits on, as the line names it.
std::string DisplayAsked(const std::string& platform) {
  const std::string base = platform.substr(0, platform.find(':'));
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (base.rfind("wayland", 0) == 0 || (base.empty() && !Set("DISPLAY")))
    return std::string("the Wayland display ") + (wayland ? wayland : "");
  if (base == "xcb" || base.empty()) return std::string("the X display ") + (x ? x : "");
  return "the window system of the platform " + base;
}

// A window system that takes the connection and never answers would keep
// start-up waiting inside Qt's connect for ever, with nothing said: past
// the patience, one line and status 1, as for a missing display. The
// thread is gone once the application stands.
class StartupPatience {
 public:
  static constexpr int kSeconds = 10;
  explicit StartupPatience(std::string display)
      : watch_([this, display = std::move(display)] {
          std::unique_lock lock(mutex_);
          if (changed_.wait_for(lock, std::chrono::seconds(kSeconds), [this] { return done_; })) return;
          std::fprintf(stderr, "velmorix: cannot open the alert window: %s did not answer within %d s\n",
                       display.c_str(), kSeconds);
          std::fflush(stderr);
          std::_Exit(1);
        }) {}
  ~StartupPatience() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_one();
    watch_.join();
  }
  StartupPatience(const StartupPatience&) = delete;
  StartupPatience& operator=(const StartupPatience&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread watch_;  // last: it uses the members above
};

// While the application is made: Qt's messages are kept back, and a fatal
// one (no platform plugin could be loaded or connect) becomes our one line.
std::string* startupMessages = nullptr;
void DuringStartup(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const QByteArray text = message.toLocal8Bit();
  if (type != QtFatalMsg) {
    if (startupMessages) startupMessages->append(text.constData()).append("\n");
    return;
  }
  std::string first = startupMessages && !startupMessages->empty() ? *startupMessages : text.constData();
  first = first.substr(0, first.find('\n'));
  std::fprintf(stderr,
               "velmorix: cannot open the alert window: the window system's platform plugin failed (%s)\n",
               first.c_str());
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Setuid, setgid or file capabilities: Qt loads plugins named by the
  // caller's environment, so a raised monitor runs the caller's code with
  // those rights. Checked before any Qt object exists.
  if (::getauxval(AT_SECURE) != 0) {
    std::fprintf(stderr,
                 "velmorix: refusing to start with raised privileges (setuid, setgid or file capabilities); "
                 "run it as the desktop user, holds come from the hold service velmorix-holdd\n");
    return 1;
  }
  const std::string platformName = PlatformAsked(argc, argv);
  if (const std::string missing = MissingDisplay(platformName); !missing.empty()) {
    std::fprintf(stderr, "velmorix: cannot open the alert window: %s\n", missing.c_str());
    return 1;
  }
  // Taken before Qt removes its own options from the arguments.
  platform::qt::QtRuntime runtime(argc, argv);
  std::string held;
  startupMessages = &held;
  const QtMessageHandler before = qInstallMessageHandler(DuringStartup);
  auto patience = std::make_unique<StartupPatience>(DisplayAsked(platformName));
  QApplication application(argc, argv);
  patience.reset();
  qInstallMessageHandler(before);
  startupMessages = nullptr;
  if (!held.empty()) std::fputs(held.c_str(), stderr);
  // The process ends when the alert window unloads, shown or not.
  QApplication::setQuitOnLastWindowClosed(false);

  platform::qt::QtAlertWindow window;
  app::Form1 form(window, runtime);
  window.SetEvents(&form);
  window.SetOnUnloaded([&runtime] { runtime.EndAtNextYield(0); });
  platform::SetRuntime(&runtime);
  // The scan's readers, for as long as the window runs.
  const platform::ReaderPool readers;
  // The record of detections, holds and the user's answers: the journal.
  const std::unique_ptr<platform::EventLog> record = platform::CreateSystemEventLog();
  platform::SetEventLog(record.get());
  platform::SetShellWindowsFactory(platform::qt::DBusShellWindowsFactory());
  // One monitor per desktop session: a later start hands over to this one.
  platform::SetSessionClaimer(platform::qt::DBusSessionClaimer());

  // Says itself, on standard error, when holds cannot be had and when they
  // are back; the window shows it for the rows it concerns.
  window.SetHoldCheck(platform::qt::KernelHoldNote);
  platform::qt::RefreshHoldNoteOnChange(window);
  std::string why;
  (void)platform::StartKernelHolds(&why);

  // Files that arrive in the shown folders' trees, checked at each tick.
  const auto arrivals = platform::qt::StartFolderWatch();
  // A new signature file put in place is read off this thread and taken in
  // at a tick or between two files.
  platform::SetSignatureWatchFactory(platform::NativeSignatureWatch);

  // A close request from outside: it dismisses the message box of a rejected
  // start, and otherwise closes the window, hidden or shown.
  platform::qt::CloseOnSignals closeRequests([&] {
    if (!runtime.DismissMessageBox()) window.RequestClose();
  });

  window.Load();
  if (!runtime.Ending()) QApplication::exec();
  runtime.End(runtime.EndStatus());
}
