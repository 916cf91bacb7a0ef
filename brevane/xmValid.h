// Tag validation and the raised-event queue.
#pragma once

namespace brevane {

void initialiseValidation();
void checkRaisedEvents();

}  // namespace brevane
