// Placeholder until the watcher lands.
#include "app/Form1.h"

namespace app {
void Form1::Timer_Timer() {}
void Form1::WatchTick() {}
std::int32_t Form1::Increment(std::int32_t n) { return n + 1; }
std::int32_t Form1::Decrement(std::int32_t n) { return n - 1; }
}  // namespace app
