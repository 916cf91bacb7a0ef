// Memory map of the sensor's USB controller (EZ-USB FX2 class) as its firmware loader sees it.
// Shared by the firmware download and the simulated controller, so both agree on what a
// firmware image may touch.
#pragma once

#include <cstdint>

namespace fx2 {

// Firmware-load vendor request (value = address, index 0), host to device and device to host.
constexpr uint8_t kFirmwareLoadRequest = 0xA0;
constexpr uint8_t kFirmwareLoadWriteType = 0x40;
constexpr uint8_t kFirmwareLoadReadType = 0xC0;
// CPU control register: bit 0 holds the 8051 in reset.
constexpr uint16_t kCpuControlRegister = 0xE600;
// Internal program memory, 0x0000 up to (not including) this address: a firmware image loads
// only here.
constexpr uint32_t kProgramMemoryEnd = 0x4000;
// The loader's whole address space.
constexpr uint32_t kAddressSpace = 0x10000;

}  // namespace fx2
