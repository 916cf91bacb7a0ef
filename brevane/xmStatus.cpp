/*
 * Keeps two 24-bit patterns for the current state and rotates them in the 10 ms tick. States enter
 * through load, which fills both patterns under gStall so that the tick sees no half-changed pair;
 * a timed state runs statusTimer down and then gives way to statusIdleState. The timer is set only
 * when load took a new state, so asking for the loaded one again leaves its time as it is.
 */
#include "brevane/xmStatus.h"

#include "brevane/xmAux.h"

namespace brevane {

std::atomic<uint32_t> statusRed{0};
std::atomic<uint32_t> statusGreen{0};
std::atomic<uint16_t> statusTimer{0};
std::atomic<uint8_t> statusIdleState{1};
std::atomic<uint8_t> statusLoaded{13};

namespace {
constexpr uint8_t kStates = 13;
constexpr uint32_t kPatterns[kStates][2] = {
    {0x000000, 0x000000}, {0xFFFFFF, 0x000000}, {0x000000, 0xFFFFFF}, {0xF0F0F0, 0x000000},
    {0x000000, 0xF0F0F0}, {0x800000, 0x000000}, {0x000000, 0x800000}, {0xFFFFFE, 0x000000},
    {0x000000, 0xFFFFFE}, {0xFFFFFE, 0x000001}, {0x000001, 0xFFFFFE}, {0xCCCCCC, 0x333333},
    {0xA00A00, 0x000000}};
// The patterns move one bit every 60 ms, so a full turn takes 24 * 60 = 1440 ms.
constexpr int kFlashTicks = 6;

std::atomic<uint8_t> gStall{0};
int gFlashCount = 0;  // the tick's own
bool gHooked = false;

// Loads state s unless it is out of range or already loaded; true when loaded.
bool load(uint8_t s) {
  if (s >= kStates || s == statusLoaded) return false;
  gStall = 1;
  statusRed = kPatterns[s][0];
  statusGreen = kPatterns[s][1];
  statusLoaded = s;
  gStall = 0;
  return true;
}

uint32_t rotate24(uint32_t v) { return ((v << 1) | (v >> 23)) & 0xFFFFFF; }
}  // namespace

void initialiseStatusLed() {
  statusIdleState = 1;
  if (load(1)) statusTimer = 0;
  if (!gHooked) gHooked = addTickHook10ms(statusLedTimers);
}

void setStatusLedDefault(uint8_t state) {
  statusIdleState = state;
  if (load(state)) statusTimer = 0;
}

void setStatusLed(uint8_t state, uint16_t duration) {
  if (duration != 0) {
    if (load(state)) statusTimer = duration;
  } else if (load(statusIdleState)) {
    statusTimer = 0;
  }
}

void statusLedTimers() {
  if (gStall) return;
  uint16_t t = statusTimer;
  // Neither 0 nor kStatusHold counts down, so such a state stays until another is loaded.
  if (t != 0 && t != kStatusHold) {
    statusTimer = static_cast<uint16_t>(t - 1);
    if (t == 1) load(statusIdleState);
  }
  if (++gFlashCount >= kFlashTicks) {
    gFlashCount = 0;
    statusRed = rotate24(statusRed);
    statusGreen = rotate24(statusGreen);
  }
}

}  // namespace brevane
