// Placeholder until start-up and the window handlers land.
#include "app/Form1.h"

namespace app {
Form1::Form1(platform::AlertWindow& window, platform::Runtime& runtime) : window_(window), runtime_(runtime) {}
void Form1::Form_Load() {}
void Form1::Form_Unload(int&) {}
void Form1::Form_Resize() {}
void Form1::Check1_Click() {}
void Form1::Command1_Click() {}
void Form1::kvbutton1_Click() {}
void Form1::Timer1_Timer() {}
void Form1::iniT() {}
bool Form1::AcceptsSwitch(const std::string&) { return false; }
}  // namespace app
