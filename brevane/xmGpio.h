// GPIO of the unit: sysfs pins, and the relay device in place of pin 231 when
// it opens. Paths follow the fixed-path convention (READER_ROOT); every set-up
// and write holds one process-wide lock.
#pragma once

namespace brevane {

constexpr int kRelayPin = 231;
constexpr int kTamperMirrorPin = 225;

void gpioInit(int pin, bool output);
void gpioSetValue(int pin, int value);

}  // namespace brevane
