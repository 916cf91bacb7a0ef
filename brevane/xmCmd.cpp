// No command has a handler yet: every checked command is answered as an
// unknown one (status 0x04), and frames for every controller stay unanswered.
#include "brevane/xmCmd.h"

#include "brevane/xmComms.h"

namespace brevane {

void initialiseCommandProcessing() {}

void processCommand() {
  noResponse = globalAddress;
  unitStatus |= 0x04;
  outBuf[outPos] = 0;
  sendResponse();
}

void insertAuthentication(uint8_t, uint16_t) {}
void authenticatePassThrough(uint8_t) {}

}  // namespace brevane
