// A simulated sensor's frame thread shares the CPU with the engine under test: on a loaded
// machine it can be starved for longer than two of the engine's 200 ms frame waits, or than a
// read's 1 s time-out, and the engine would then rightly give the stream up. Whole-engine runs
// on one run the engine on the sensor's time instead: the device's reads wait for their
// frames, and the engine's clock is a stepped test clock that moves by a period with each
// frame the sensor sends, so it stands while the sensor is starved or stalled. A test that
// wants the engine's frame waits to run out steps the clock itself.
#pragma once

#include "testsupport/engine/stepped_clock.h"
#include "sim/usb/sensor_firmware.h"
#include "sim/usb/usb_sim.h"

namespace simsensor {

inline void RunOnSensorTime(int device, usbsim::FrameStream& stream) {
  usbsim::setBulkReadsWait(device, true);
  stream.setClock(&enginetest::SteppedClock::Milliseconds());
}

}  // namespace simsensor
