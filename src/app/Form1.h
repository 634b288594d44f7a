#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime.h"
#include "platform/shell_windows.h"
#include "platform/window.h"

namespace app {

inline constexpr const char* kTitle = "Velmorix";
inline constexpr const char* kInvalidParameter = "Invalid Parameter!";

// The alert window's handlers and its form-level state. The window itself is
// the runtime's; this is the code behind it.
class Form1 final : public platform::FormEvents {
 public:
  Form1(platform::AlertWindow& window, platform::Runtime& runtime);

  void Form_Load() override;
  void Form_Unload(int& cancel) override;
  void Form_Resize() override;
  void Check1_Click() override;
  void Command1_Click() override;
  void kvbutton1_Click() override;
  void Timer1_Timer() override;
  void Timer_Timer() override;  // the watch tick

  void iniT();
  // A later start in the same desktop session handed over to this monitor.
  void SecondStart();

  // Start-up accepts an argument string whose first two characters, upper
  // cased, are "/S".
  static bool AcceptsSwitch(const std::string& arguments);

  // Watcher state, as the form's fields.
  static constexpr int kSlots = 101;
  std::array<std::filesystem::path::string_type, kSlots> SeenPaths{};
  std::array<std::filesystem::path::string_type, kSlots> CurrentPaths{};
  std::int32_t SeenCount = 0;
  std::int32_t CurrentCount = 0;
  std::unique_ptr<platform::ShellWindows> ShellWins;
  // The signature table SeenPaths were checked with (modDB::Loads).
  std::uint64_t SeenWith = 0;

  static std::int32_t Increment(std::int32_t n);
  static std::int32_t Decrement(std::int32_t n);

 private:
  void WatchTick();

  platform::AlertWindow& window_;
  platform::Runtime& runtime_;
  bool ticking_ = false;  // watch ticks never nest
};

}  // namespace app
