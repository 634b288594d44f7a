/*
 * Checks QtRuntime's argument joining, program folder, message box shape, and its DoEvents yield,
 * which runs waiting events and carries out a requested end. Each runtime is built by Make with an
 * exit hook that throws Ended, so a test catches the end status instead of the process exiting.
 */
#include "platform/qt/runtime.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_runtime.h"
#include "support/patience.h"
#include "support/qt_app.h"

namespace {

using testsupport::Ended;

// argv points into the strings of args and ends with nullptr, as a C main argv does.
platform::qt::QtRuntime Make(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return platform::qt::QtRuntime(static_cast<int>(args.size()), argv.data(),
                                 [](int status) { throw Ended{status}; });
}

// An empty argument still gets its separating blank, so {"velmorix", "", "/s"} yields " /s".
TEST(QtRuntime, ArgumentStringIsTheArgumentsAfterTheProgramJoinedByBlanks) {
  const struct {
    std::vector<std::string> argv;
    const char* expected;
  } cases[] = {
      {{"velmorix"}, ""},
      {{"velmorix", "/S"}, "/S"},
      {{"velmorix", "/S", "x", "y"}, "/S x y"},
      {{"velmorix", "", "/s"}, " /s"},
      {{"velmorix", "-platform", "offscreen"}, "-platform offscreen"},
  };
  for (const auto& c : cases) EXPECT_EQ(Make(c.argv).CommandLine(), c.expected);
}

TEST(QtRuntime, ProgramFolderHoldsTheRunningExecutable) {
  auto runtime = Make({"x"});
  const std::filesystem::path folder = runtime.ProgramFolder();
  // The expected folder is the parent of the /proc/self/exe link target.
  EXPECT_EQ(folder, std::filesystem::read_symlink("/proc/self/exe").parent_path());
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(QtRuntime, MessageBoxIsModalWithOkOnlyNoIconAndTheCaption) {
  testsupport::QtApp();
  auto runtime = Make({"x"});
  QString text, title;
  QMessageBox::Icon icon = QMessageBox::Critical;
  qsizetype buttons = -1;
  bool modal = false;
  // MsgBox blocks in its modal loop, so this zero-delay timer fires while the box is open; it
  // reads the box and then dismisses it so MsgBox returns.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    text = box->text();
    title = box->windowTitle();
    icon = box->icon();
    buttons = box->buttons().size();
    modal = box->isModal();
    EXPECT_TRUE(runtime.DismissMessageBox());
  });
  runtime.MsgBox("Invalid Parameter!", "Velmorix");
  EXPECT_EQ(text, "Invalid Parameter!");
  EXPECT_EQ(title, "Velmorix");
  EXPECT_EQ(icon, QMessageBox::NoIcon);
  EXPECT_EQ(buttons, 1);
  EXPECT_TRUE(modal);
  EXPECT_FALSE(runtime.DismissMessageBox());  // none open any more
}

TEST(QtRuntime, YieldRunsWaitingEventsAndEndsOnceTheWindowHasGone) {
  testsupport::QtApp();
  auto runtime = Make({"x"});
  int ran = 0;
  QTimer::singleShot(0, [&] { ++ran; });
  runtime.DoEvents();
  EXPECT_EQ(ran, 1);

  // This only marks the end; the next DoEvents carries it out through the hook, which throws Ended
  // with status 0.
  runtime.EndAtNextYield(0);
  EXPECT_TRUE(runtime.Ending());
  try {
    runtime.DoEvents();
    ADD_FAILURE() << "the yield after the window went away did not end";
  } catch (const Ended& e) {
    EXPECT_EQ(e.status, 0);
  }
  testsupport::ClearQuitRequest();
}

// A scan yields before every file, far more often than the loop needs to
// run; whatever arrives in between is still served while it goes on.
TEST(QtRuntime, AStreamOfYieldsServesWhatArrivesDuringIt) {
  testsupport::QtApp();
  auto runtime = Make({"x"});
  for (int round = 0; round < 3; ++round) {
    int ran = 0;
    QTimer::singleShot(0, [&] { ++ran; });
    const auto patience = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (ran == 0 && std::chrono::steady_clock::now() < patience) runtime.DoEvents();
    EXPECT_EQ(ran, 1) << "round " << round;
  }
}

}  // namespace
