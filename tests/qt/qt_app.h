#pragma once

#include <QApplication>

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

}  // namespace testsupport
