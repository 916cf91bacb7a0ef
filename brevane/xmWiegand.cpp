// The Wiegand hold input. Not built yet: the start-up and main-loop steps do nothing.
#include "brevane/xmWiegand.h"

namespace brevane {

void initialiseWiegand() {}

}  // namespace brevane
