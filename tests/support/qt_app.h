#pragma once

#include <QApplication>
#include <QTimer>

#include <cstdlib>

namespace testsupport {

// The one application object of a Qt test process; offscreen unless the
// environment asks for another platform.
inline QApplication& QtApp() {
  static int argc = 1;
  static char name[] = "tests_qt";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    auto* a = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return a;
  }();
  return *app;
}

// After a test asked the application to quit with no loop running, the
// request would end every later loop at once; a short loop clears it.
inline void ClearQuitRequest() {
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
}

}  // namespace testsupport
