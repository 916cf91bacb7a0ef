// Local inputs: tamper and the input-event threads. Not built yet: the start-up and main-loop steps do nothing.
#include "brevane/xmInput.h"

namespace brevane {

void initialiseInputs() {}

}  // namespace brevane
