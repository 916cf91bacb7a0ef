// Offline validation tables for terminals: which tables changed, which
// terminals need them, and the streaming of the tables to the terminals that
// validate on their own, table by table in pages (command 195) between an
// update start (196) and an update end (197).
#pragma once

#include <cstdint>
#include <vector>

namespace brevane {

void initialiseOffline();
// Marks table `code` (above 25: all) of the terminals' offline copies for an
// update; terminal 0 or above 64 marks it for every active terminal.
void flagOfflineUpdate(uint8_t terminal, uint8_t code);

// One streaming step, called once per controller-role pass: works on one call
// in 11 once offlineUpdateTimer has run out, and then sends at most one
// message of the pass (start, page or end).
void checkOfflineValidation();
// Sends one page of `recordCount` records of `recordSize` bytes, staged by the
// streaming step, to `terminal`; a page without a valid reply marks the
// terminal failed. Returns the exchange's result (2: nothing sent).
int sendOfflineDB(uint8_t terminal, uint8_t tableCode, uint32_t index, uint16_t recordSize, uint8_t recordCount);
// One page of the long-message table: the record at the pass's position.
int sendLmDB(uint8_t terminal);

// Change flags: table code n is bit n-1; terminal k is bit k-1.
extern uint64_t tablesChanged;
extern int updateAborted;
extern uint64_t flaggedTerminals;
extern uint64_t failedTerminals;
// Terminals of the running pass.
extern uint64_t passTerminals;

// Terminal being updated (0: no pass).
int offlinePassTerminal();

// The marks received (at most 4096), for diagnostics and tests.
struct OfflineMark {
  uint8_t terminal;
  uint8_t code;
};
const std::vector<OfflineMark>& offlineMarks();
void clearOfflineMarks();

}  // namespace brevane
