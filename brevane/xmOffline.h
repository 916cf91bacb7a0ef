// Offline validation tables for terminals.
#pragma once

#include <cstdint>
#include <vector>

namespace brevane {

void initialiseOffline();
// Marks table `code` (above 25: all) of the terminals' offline copies for an
// update; terminal 0 or above 64 marks it for every active terminal.
void flagOfflineUpdate(uint8_t terminal, uint8_t code);

// Change flags: table code n is bit n-1; terminal k is bit k-1.
extern uint64_t tablesChanged;
extern int updateAborted;
extern uint64_t flaggedTerminals;
extern uint64_t failedTerminals;

// The marks received (at most 4096), for diagnostics and tests.
struct OfflineMark {
  uint8_t terminal;
  uint8_t code;
};
const std::vector<OfflineMark>& offlineMarks();
void clearOfflineMarks();

}  // namespace brevane
