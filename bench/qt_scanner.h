#pragma once

// The scanner in this process as the monitor runs it: the Qt runtime and its
// yield, the alert window and its label, the handlers behind them (the
// memory timer ticks during a scan), and a loaded signature table.

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/Form1.h"
#include "contain/modLock.h"
#include "detect/modDB.h"
#include "platform/qt/alert_window.h"
#include "platform/qt/runtime.h"
#include "platform/runtime.h"
#include "platform/window.h"
#include "scan/modSearch.h"

namespace bench {

class QtScanner {
 public:
  QtScanner(int& argc, char** argv, const std::filesystem::path& table)
      : runtime_(argc, argv), application_(Offscreen(argc), argv) {
    QApplication::setQuitOnLastWindowClosed(false);
    window_ = std::make_unique<platform::qt::QtAlertWindow>();
    form_ = std::make_unique<app::Form1>(*window_, runtime_);
    window_->SetEvents(form_.get());
    platform::SetRuntime(&runtime_);
    modDB::Reset();
    modDB::LoadSignatures(table);
  }
  ~QtScanner() {
    modLock::UnlockAll();
    platform::SetRuntime(nullptr);
  }

  int SigCount() const { return modDB::state().table.SigCount; }
  // One whole scan; the label then shows the last file taken up.
  std::string Scan(const std::filesystem::path& folder) {
    modSearch::ScanFolder(folder, *window_);
    return window_->lblFile().Caption();
  }
  int Rows() { return window_->lv().Count(); }
  // "Ignore": no hold is left for the next scan.
  void Release() { form_->kvbutton1_Click(); }
  platform::qt::QtAlertWindow& window() { return *window_; }

 private:
  // Offscreen unless the environment asks for another platform.
  static int& Offscreen(int& argc) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return argc;
  }

  platform::qt::QtRuntime runtime_;
  QApplication application_;
  std::unique_ptr<platform::qt::QtAlertWindow> window_;
  std::unique_ptr<app::Form1> form_;
};

}  // namespace bench
