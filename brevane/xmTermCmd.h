// The host commands that reach terminals through the terminal link: reset,
// new site key, terminal search, assignment and removal, polling stop and
// resume, and the terminal map. They run on the main loop, between polls.
#pragma once

#include <cstdint>

namespace brevane {

// Terminal command 0x08 to every terminal, without waiting.
void resetTerminals();
// Seed exchange of terminals 1 to 64 after a new site key.
void seedAllTerminals();
// 0x95 and 0x96 with inPos after T and F; dataChars counts the data after T.
void assignTerminal(uint8_t terminal, uint32_t fixed, int dataChars);
void removeTerminal(uint8_t terminal, uint32_t fixed, int dataChars);
// 0x94: the search of terminals; answers the count and entries.
void findTerminals();
// 0xA8: answers the map of terminals on line (B = 0) or off line.
void terminalMap(uint8_t b);
// 0xA4 and 0x9A.
void setPollingStopped(bool stopped);
bool pollingStopped();

}  // namespace brevane
