// Terminal input reports (transaction code 0x42): input-device states and events.
#pragma once

#include <cstdint>

namespace brevane {

// Byte 9 of a terminal record: the hardware type that lays out its input banks.
constexpr int kTermHardwareType = 9;

void processInputReport(uint8_t terminal, uint8_t* r);

// Every terminal whose location's inner zone is z enters or leaves armed mode.
void setArmedMode(int zone, int on, int localOnly);

}  // namespace brevane
