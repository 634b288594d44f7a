#include "platform/qt/close_signals.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <QCoreApplication>

#include "platform/qt/runtime.h"
#include "support/qt_app.h"

namespace {

TEST(CloseOnSignals, EachTerminationSignalBecomesOneRequestInTheEventLoop) {
  testsupport::QtApp();
  int requests = 0;
  platform::qt::CloseOnSignals closer([&] { ++requests; });
  for (int s : {SIGTERM, SIGINT, SIGHUP}) {
    const int before = requests;
    ASSERT_EQ(::raise(s), 0);
    EXPECT_EQ(requests, before) << "handled inside the signal handler";
    for (int i = 0; i < 100 && requests == before; ++i)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(requests, before + 1) << "signal " << s;
  }
}

TEST(CloseOnSignals, RequestThatFailsStaysInsideTheLoop) {
  testsupport::QtApp();
  int requests = 0;
  platform::qt::CloseOnSignals closer([&] {
    ++requests;
    throw std::runtime_error("dropped at the boundary");
  });
  ASSERT_EQ(::raise(SIGTERM), 0);
  for (int i = 0; i < 100 && requests == 0; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(requests, 1);
}

// A scan yields before every file but runs the loop once a slice; a close
// request does not wait for the slice to pass.
TEST(CloseOnSignals, ServedByTheNextYieldOfAScan) {
  testsupport::QtApp();
  char name[] = "x";
  char* argv[] = {name, nullptr};
  platform::qt::QtRuntime runtime(1, argv);
  int requests = 0;
  platform::qt::CloseOnSignals closer([&] { ++requests; });
  for (int round = 0; round < 3; ++round) {
    runtime.DoEvents();  // the loop ran: a slice begins
    ASSERT_EQ(::raise(SIGTERM), 0);
    runtime.DoEvents();
    EXPECT_EQ(requests, round + 1) << "round " << round;
  }
}

}  // namespace
