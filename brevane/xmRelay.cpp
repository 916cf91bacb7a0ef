/*
 * Switches the relay line off once relayTimer runs out: initialiseRelay sets up the pin and hooks
 * relayTimers to the 10 ms tick, which does nothing while stallRelayTimer is set.
 */
#include "brevane/xmRelay.h"

#include "brevane/xmAux.h"
#include "brevane/xmGpio.h"

namespace brevane {

std::atomic<uint8_t> relayState{0};
std::atomic<uint8_t> relayInverted{0};
std::atomic<int64_t> relayTimer{0};
std::atomic<uint8_t> stallRelayTimer{0};

namespace {
bool gHooked = false;

void switchOff() {
  // relayInverted is itself the off level: 0 for active high, 1 for active low.
  gpioSetValue(kRelayPin, relayInverted);
  relayState = 0;
}
}  // namespace

void initialiseRelay() {
  gpioInit(kRelayPin, true);
  relayState = 0;
  relayInverted = 0;
  relayTimer = 0;
  stallRelayTimer = 0;
  if (!gHooked) gHooked = addTickHook10ms(relayTimers);
}

void relayTimers() {
  if (stallRelayTimer) return;
  int64_t t = relayTimer;
  if (t == 0) return;
  if (t >= 65536) {
    if (longSeconds >= t) {
      relayTimer = 0;
      switchOff();
    }
    return;
  }
  relayTimer = t - 1;
  if (t == 1) switchOff();
}

}  // namespace brevane
