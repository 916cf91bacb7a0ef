/*
 * Runs buzzerTimer down to 0, one step per 100 ms; initialiseBuzzer zeroes it and hooks in only
 * once.
 */
#include "brevane/xmBuzzer.h"

#include "brevane/xmAux.h"

namespace brevane {

std::atomic<int32_t> buzzerTimer{0};

namespace {
bool gHooked = false;
}

void initialiseBuzzer() {
  buzzerTimer = 0;
  if (!gHooked) gHooked = addTickHook100ms(buzzerTimers);
}

void buzzerTimers() {
  int32_t v = buzzerTimer;
  if (v > 0) buzzerTimer = v - 1;
}

}  // namespace brevane
