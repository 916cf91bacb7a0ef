// The door relay of the unit. Not built yet: the start-up and main-loop steps do nothing.
#include "brevane/xmRelay.h"

namespace brevane {

void initialiseRelay() {}

}  // namespace brevane
