// The status LED state of the unit: 24-bit red and green patterns of the
// states 0 to 12, the hold timer and the idle state. The patterns drive no
// device; the host commands set them and the 10 ms tick runs them.
#pragma once

#include <atomic>
#include <cstdint>

namespace brevane {

constexpr uint16_t kStatusHold = 0xFFFF;  // hold forever

extern std::atomic<uint32_t> statusRed;    // 24-bit patterns
extern std::atomic<uint32_t> statusGreen;
extern std::atomic<uint16_t> statusTimer;  // 10 ms ticks; 0 idle
extern std::atomic<uint8_t> statusIdleState;
extern std::atomic<uint8_t> statusLoaded;  // last state loaded (13: none)

void initialiseStatusLed();
void setStatusLedDefault(uint8_t state);
void setStatusLed(uint8_t state, uint16_t duration);
void statusLedTimers();  // every 10 ms

}  // namespace brevane
