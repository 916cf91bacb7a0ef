// Local actions, terminal parameters and device time patterns.
#pragma once

namespace brevane {

void initialiseActions();
void checkSendTerminalParameters();
void checkDTPtable();

}  // namespace brevane
