#pragma once

// What the scanner's tests share: a fresh tree folder, the in-memory alert
// window, a label that records every caption, and a signature table whose one
// entry matches every file whose counted bytes are zero (all files here are
// empty unless a test says otherwise), so each file that got through its
// fingerprint and its check leaves a row.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "contain/modLock.h"
#include "detect/modDB.h"
#include "platform/codepage.h"
#include "platform/filesystem.h"
#include "platform/memory_window.h"
#include "scan/modSearch.h"
#include "support/tempdir.h"

namespace scantest {

inline constexpr const char* kZero = "0079914R102910492019018";

class RecordingLabel final : public platform::Label {
 public:
  std::string Caption() const override { return captions.empty() ? std::string() : captions.back(); }
  void SetCaption(const std::string& caption) override { captions.push_back(caption); }
  std::vector<std::string> captions;
};

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetModules();
    form.progressView = &label;
    root = dir.path() / "T";
    std::filesystem::create_directory(root);
    modDB::LoadSignatures(dir.Write("main.db", std::string("header\r\n") + kZero + ":Zero|all zero\r\n"));
    ASSERT_EQ(modDB::state().table.SigCount, 1);
  }

  void TearDown() override {
    modLock::UnlockAll();
    ResetModules();
  }

  static void ResetModules() {
    modLock::Reset();
    modDB::Reset();
    modSearch::Reset();
    platform::SetFileSystemObjectFactory(nullptr);
  }

  // Relative names are written with "/"; each platform's own separator is
  // used on disk, so that paths compare the same way the listing gives them.
  static std::filesystem::path OnDisk(const std::string& relative) {
    return std::filesystem::path(relative).make_preferred();
  }
  // An empty file under the tree; folders made as needed.
  std::filesystem::path File(const std::string& relative) const {
    return dir.Write(std::filesystem::path("T") / OnDisk(relative), "");
  }
  std::filesystem::path Folder(const std::string& relative) const {
    std::filesystem::create_directories(root / OnDisk(relative));
    return root / OnDisk(relative);
  }

  std::string Relative(const std::string& caption) const {
    const std::string prefix = platform::PathToDisplay(root / "");
    if (caption.rfind(prefix, 0) != 0) return caption;
    return std::filesystem::path(caption.substr(prefix.size())).generic_string();
  }
  // The files taken up, in order, relative to the tree.
  std::vector<std::string> Taken() const {
    std::vector<std::string> out;
    for (const auto& c : label.captions) out.push_back(Relative(c));
    return out;
  }
  // The files that got through fingerprint and check, in order.
  std::vector<std::string> Checked() const {
    std::vector<std::string> out;
    for (const auto& row : form.list.rows) out.push_back(Relative(row.sub1));
    return out;
  }

  // Runs the scan; true when a failure reached the caller.
  bool Scan(const std::filesystem::path& top) {
    try {
      modSearch::ScanFolder(top, form);
      return false;
    } catch (const platform::Failure&) {
      return true;
    }
  }
  bool Scan() { return Scan(root); }

  testsupport::TempDir dir;
  std::filesystem::path root;
  platform::MemoryWindow form;
  RecordingLabel label;
};

using Names = std::vector<std::string>;

}  // namespace scantest
