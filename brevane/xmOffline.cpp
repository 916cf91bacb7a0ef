// Offline validation tables for terminals. Not built yet: the start-up and main-loop steps do nothing.
#include "brevane/xmOffline.h"

namespace brevane {

void initialiseOffline() {}

}  // namespace brevane
