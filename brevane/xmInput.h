// Local inputs: tamper and the input-event threads.
#pragma once

namespace brevane {

void initialiseInputs();

}  // namespace brevane
