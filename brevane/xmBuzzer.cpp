// The buzzer of the unit. Not built yet: the start-up and main-loop steps do nothing.
#include "brevane/xmBuzzer.h"

namespace brevane {

void initialiseBuzzer() {}

}  // namespace brevane
