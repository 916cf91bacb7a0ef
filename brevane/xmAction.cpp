// Local actions, terminal parameters and device time patterns. Not built yet: the start-up and main-loop steps do nothing.
#include "brevane/xmAction.h"

namespace brevane {

void initialiseActions() {}
void checkSendTerminalParameters() {}
void checkDTPtable() {}

}  // namespace brevane
