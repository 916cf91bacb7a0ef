// Local actions, terminal parameters and device time patterns.
#pragma once

#include <cstdint>

namespace brevane {

void initialiseActions();
void checkSendTerminalParameters();
void checkDTPtable();
// Result bits of device time pattern `pattern` (bit 1: in its active period).
int deviceTimePatternValid(uint8_t pattern);
// 1 when terminal `terminal` has an exit action for input `input`.
int findRteAction(uint8_t terminal, uint8_t input);
// Sets or clears armed mode `mode` of a terminal.
void goTermMode(uint8_t terminal, int on, int mode);

}  // namespace brevane
