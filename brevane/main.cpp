// brevane: controller emulation on the legacy host protocol.
#include "brevane/cont.h"
#include "brevane/settings.h"

int main() { brevane::runService(brevane::settingsFromEnvironment()); }
