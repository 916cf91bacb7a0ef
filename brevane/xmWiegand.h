// The Wiegand hold input.
#pragma once

namespace brevane {

void initialiseWiegand();

}  // namespace brevane
