// The buzzer state of the unit: a count of ticks that the tick runs down.
#pragma once

#include <atomic>
#include <cstdint>

namespace brevane {

extern std::atomic<int32_t> buzzerTimer;

void initialiseBuzzer();
void buzzerTimers();  // every 100 ms (the tick's tenth step)

}  // namespace brevane
