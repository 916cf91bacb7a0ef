// Tag validation and the raised-event queue. Not built yet: the start-up and main-loop steps do nothing.
#include "brevane/xmValid.h"

namespace brevane {

void initialiseValidation() {}
void checkRaisedEvents() {}

}  // namespace brevane
