// A simulated sensor's frame thread shares the CPU with the engine under test: on a loaded
// machine it can miss two of a sensor's 200 ms frame waits, or a read's 1 s time-out, and the
// engine then rightly gives the stream up. Whole-engine runs on one give it that time.
#pragma once

#include "engine/usb/VDMAThread.h"
#include "sim/usb/sensor_firmware.h"
#include "sim/usb/usb_sim.h"

namespace simsensor {

// The device's reads wait for their frames, and the engine waits longer for each frame.
inline void AllowForSharedCpu(int device) {
  usbsim::setBulkReadsWait(device, true);
  VDMAThread::SetImageWaitForTest(usbsim::kEngineFrameWaitMs);
}

// The engine's frame wait back to a sensor's own.
inline void EndAllowance() { VDMAThread::SetImageWaitForTest(0); }

}  // namespace simsensor
