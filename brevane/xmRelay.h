// The door relay state of the unit and its 10 ms timer. Nothing in the
// service switches it on; the timer switches it off.
#pragma once

#include <atomic>
#include <cstdint>

namespace brevane {

extern std::atomic<uint8_t> relayState;       // 0 off, 1 on
extern std::atomic<uint8_t> relayInverted;    // 1: the line is active low
extern std::atomic<int64_t> relayTimer;       // 0 idle; < 65,536 ticks of 10 ms, else service-clock seconds
extern std::atomic<uint8_t> stallRelayTimer;  // 1 while the fields change

void initialiseRelay();
void relayTimers();  // every 10 ms

}  // namespace brevane
