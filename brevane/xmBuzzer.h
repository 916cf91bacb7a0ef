// The buzzer of the unit.
#pragma once

namespace brevane {

void initialiseBuzzer();

}  // namespace brevane
