// Local actions, terminal parameters, terminal modes and device time patterns.
#pragma once

#include <cstdint>

namespace brevane {

void initialiseActions();
// One terminal per call: the parameter check and parameters, outputs, inputs
// and site data its sendFlags ask for.
void checkSendTerminalParameters();
// Terminal parameters (49) of terminal t, with the entry in force (198) after
// them when the terminal validates off line with its own table.
void sendTerminalParameters(uint8_t terminal);
void checkDTPtable();
// 1 when terminal `terminal` has an exit action for input `input`.
int findRteAction(uint8_t terminal, uint8_t input);

// Device time patterns 1..250: result 0 outside, 1 start minute of a zero-length
// pattern, 2 inside, 3 start minute of the period (bit 1 = active). Pattern 0
// reads 3. The result is kept in dtpState.
int deviceTimePatternValid(int pattern);
extern uint8_t dtpState[251];

// Minute-of-week window shared by the access and device time patterns: days
// (bit d = day d+1, bit 7 holidays), start, duration; -1 when today is a
// holiday the pattern does not cover, else 0 outside, 1 zero-length start
// minute, 2 inside, 3 start minute.
int weeklyWindow(uint8_t days, uint8_t startHour, uint8_t startMinute, uint16_t duration);
// 1 when now lies in a holiday record.
int holidayNow();

// Terminal modes: entry 0 the terminal's default, 1..8 pattern entries, 9, 10
// and 11 the mode codes 7, 10 and 11.
struct ModeEntry {
  uint8_t pattern = 0, option = 0, modeNumber = 0;
};
extern ModeEntry modeEntries[65][12];
extern uint8_t currentMode[65];
// Switches mode code 7, 10 or 11 on or off for terminal t (255 = all).
void goTermMode(uint8_t terminal, int on, int modeCode);
// The entry in force for terminal t (entry 0 of terminal 0 outside 1..64).
const ModeEntry& currentModeEntry(int terminal);
// Re-evaluates the entry in force for terminal t.
void evaluateTermMode(int terminal);

// 1 when action n exists and belongs to this controller (its word's high byte).
int localActionNo(uint16_t number);
// Runs action n (1..50000); 1 when it exists and ran or was handed on.
int goAction(uint16_t number, int conditioned);
// Runs an action of this controller; conditioned: only while its condition pattern holds.
void goLocalAction(uint16_t number, int conditioned);
// Actions linked to an event of a terminal.
void findActions(uint8_t terminal, uint16_t code);

}  // namespace brevane
