// Host command processing: runs the checked host line of the host link and
// sends its reply.
#pragma once

#include <cstdint>

namespace brevane {

void initialiseCommandProcessing();
void processCommand();
// Authentication fields of frames the unit builds or passes on.
void insertAuthentication(uint8_t destination, uint16_t command);
void authenticatePassThrough(uint8_t terminal);

}  // namespace brevane
