// Local actions, terminal parameters and device time patterns. Not built yet:
// the start-up and main-loop steps do nothing, every device time pattern is
// in its active period, no terminal has an exit action and the terminal modes
// are not switched.
#include "brevane/xmAction.h"

namespace brevane {

void initialiseActions() {}
void checkSendTerminalParameters() {}
void checkDTPtable() {}
int deviceTimePatternValid(uint8_t) { return 0x02; }
int findRteAction(uint8_t, uint8_t) { return 0; }
void goTermMode(uint8_t, int, int) {}

}  // namespace brevane
