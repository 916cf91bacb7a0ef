// Local inputs: the tamper switch (an input-event device read by its own
// thread), the tamper latch of the tick, and the input and relay numbering of
// the terminals' hardware types.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brevane {

extern std::atomic<int> tamper;           // 1 while the switch reports active
extern std::atomic<int> tamperActivated;  // latched by the tick

// Starts the tamper thread; tamper = 0.
void initialiseInputs();
// Stops the input threads (tamper and Wiegand) and waits for them (tests, exit).
void stopInputs();
// 100 ms tick step: latches an active switch.
void tamperTimer();
// 1 when the latch is set (cleared once the switch is released).
int readTamperSwitch();

void getInputBankMask(uint8_t hardwareType, int n, uint8_t* bank, uint8_t* mask);
int getInputNumber(uint8_t hardwareType, uint8_t bank, uint8_t mask);
unsigned getRelayBankMask(uint8_t hardwareType, uint16_t value, uint8_t* bank, uint8_t* mask, uint8_t* extra);

// ---- input-event devices (shared with the Wiegand thread) ----
constexpr size_t kInputEventSize = 24;  // struct input_event on a 64-bit board
struct InputEvent {
  uint16_t type;
  uint16_t code;
  int32_t value;
};
// Decodes one 24-byte record: time (16 bytes), type, code, value (little-endian).
InputEvent decodeInputEvent(const uint8_t* record);

// An input-event device opened for polling. A FIFO (the stand-in of tests and
// scripts/run) also gets a write end of its own, so a writer that closes never
// leaves it hung up.
struct InputDevice {
  int fd = -1;
  int keepOpen = -1;
};
bool openInputDevice(const std::string& fixedPath, InputDevice* device);
void closeInputDevice(InputDevice* device);
// Reads what is ready and calls handle(event) for every whole record; the
// bytes of a short read are ignored.
template <typename F>
void readInputEvents(InputDevice* device, F handle);
// Bytes read without blocking into buffer; <= 0 when nothing came.
long readInputBytes(InputDevice* device, uint8_t* buffer, size_t size);

// The stop pipe the input threads poll beside their devices.
int inputStopFd();

template <typename F>
void readInputEvents(InputDevice* device, F handle) {
  uint8_t buffer[kInputEventSize * 16];
  long got = readInputBytes(device, buffer, sizeof buffer);
  for (long at = 0; got > 0 && at + static_cast<long>(kInputEventSize) <= got; at += kInputEventSize)
    handle(decodeInputEvent(buffer + at));
}

}  // namespace brevane
