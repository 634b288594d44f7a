// The yield's throttle, counted in passes of the event loop: a burst of
// yields runs the loop at most once per slice, the first yield and a yield
// after LoopAtNextYield run it at once.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <chrono>
#include <string>
#include <vector>

#include "platform/qt/runtime.h"
#include "support/patience.h"
#include "support/qt_app.h"

namespace {

using platform::qt::QtRuntime;

// Counts passes of the loop: it posts itself an event that each pass
// delivers once (Qt keeps events posted during delivery for the next pass).
class PassCounter final : public QObject {
 public:
  PassCounter() { QCoreApplication::postEvent(this, new QEvent(QEvent::User)); }
  bool event(QEvent* e) override {
    if (e->type() != QEvent::User) return QObject::event(e);
    ++passes;
    QCoreApplication::postEvent(this, new QEvent(QEvent::User));
    return true;
  }
  int passes = 0;
};

QtRuntime Make() {
  static char name[] = "x";
  static char* argv[] = {name, nullptr};
  return QtRuntime(1, argv, [](int) {});
}

// Yields in a row; gives the passes they ran and checks them against the
// slices the burst lasted.
int Burst(QtRuntime& runtime, PassCounter& counter, int yields) {
  const int before = counter.passes;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < yields; ++i) runtime.DoEvents();
  const auto lasted = std::chrono::steady_clock::now() - start;
  const int passes = counter.passes - before;
  const auto slices = lasted / QtRuntime::kYieldSlice;
  EXPECT_LE(passes, slices + 2) << yields << " yields in " << slices << " slices";
  return passes;
}

TEST(QtRuntimeYield, ABurstOfYieldsRunsTheLoopOncePerSlice) {
  testsupport::QtApp();
  auto runtime = Make();
  PassCounter counter;
  ASSERT_GE(Burst(runtime, counter, 20000), 1) << "the first yield runs the loop";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Right after a pass: only the request makes the next yield run one.
    const auto patience = std::chrono::steady_clock::now() + testsupport::kPatience;
    for (const int last = counter.passes;
         counter.passes == last && std::chrono::steady_clock::now() < patience;)
      runtime.DoEvents();
    const int before = counter.passes;
    runtime.LoopAtNextYield();
    runtime.DoEvents();
    EXPECT_EQ(counter.passes, before + 1) << "the yield after LoopAtNextYield";
    // The request is used up by that pass.
    Burst(runtime, counter, 20000);
  }
}

}  // namespace
