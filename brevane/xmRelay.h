// The door relay of the unit.
#pragma once

namespace brevane {

void initialiseRelay();

}  // namespace brevane
