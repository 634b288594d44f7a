#pragma once

// A fresh lock table and a temporary folder for each test; every file the
// test held is released before the folder goes.

#include <gtest/gtest.h>

#include "contain/modLock.h"
#include "support/tempdir.h"

namespace testsupport {

class LockTableTest : public ::testing::Test {
 protected:
  void SetUp() override { modLock::Reset(); }
  void TearDown() override {
    modLock::UnlockAll();
    modLock::Reset();
  }
  TempDir dir;
};

}  // namespace testsupport
