// Alarm zones: arming and disarming requests from terminals and the arming check.
#pragma once

#include <cstdint>

namespace brevane {

// Arming request of a terminal transaction (extended codes 1..3 arm, 5..7 disarm).
void armingRequest(uint8_t terminal, uint8_t* r);
// One zone per call, rotating over 1..64: acts on the due flags of the tick.
void checkArming();
void cancelArming(int zone);
// Local state and the holder's rights, then what the other members of the
// zone's common zone report for the tag key (null: no key).
uint8_t getAlarmZoneState(const uint8_t* key, int64_t holderRecord, int zone, int location);
uint8_t getZoneReadyArmedStatus(int zone);
int controllerAlarmed(int controller);

}  // namespace brevane
