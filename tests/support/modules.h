#pragma once

// Every module of the monitor as a fresh process has it: the tables of
// modDB, modLock and modSearch, with every held file released, and no
// platform service installed (window, runtime, file system, shell windows,
// warning sink, folder watch, signature watch, hold-change note). Tests install what they
// need after ResetModules and before theirs goes; both ends reset, so that
// no test sees another's state.

#include <gtest/gtest.h>

namespace testsupport {

void ResetModules();

class ModulesTest : public ::testing::Test {
 protected:
  // A fixture of its own calls these first in SetUp and last in TearDown.
  void SetUp() override { ResetModules(); }
  void TearDown() override { ResetModules(); }
};

}  // namespace testsupport
