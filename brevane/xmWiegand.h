// The Wiegand hold and tamper inputs of the reader roles: one thread reads
// both input-event devices and reports the hold input on the broker.
#pragma once

namespace brevane {

// Reader roles only: GPIO 225 as an output at 1, then the input thread.
void initialiseWiegand();
// Stops the thread (called by stopInputs).
void stopWiegand();

}  // namespace brevane
