// The status LED of the unit. Not built yet: the start-up and main-loop steps do nothing.
#include "brevane/xmStatus.h"

namespace brevane {

void initialiseStatusLed() {}

}  // namespace brevane
