// The status LED of the unit.
#pragma once

namespace brevane {

void initialiseStatusLed();

}  // namespace brevane
