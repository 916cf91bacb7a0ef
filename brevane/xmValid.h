// Tag validation and the raised-event queue.
#pragma once

#include <cstdint>
#include <vector>

#include "brevane/xmPoll.h"

namespace brevane {

void initialiseValidation();

// Raised events: queued in the middle of other work, raised on a later pass.
constexpr int kRaisedEventSlots = 15;
// Puts the event into the first free slot, slot 0 first; dropped when full.
void insertRaisedEvent(uint8_t terminal, uint16_t code);
// Raises and frees every queued event, in slot order.
void checkRaisedEvents();
void clearRaisedEventSlots();

// Decides one transaction of terminal `terminal` (0: the unit's own reader).
// Until the validation is built, the transactions and the offline stamp they
// came with are recorded.
void processTerminalTransaction(uint8_t terminal, TerminalTransaction& transaction);
struct ProcessedTransaction {
  uint8_t terminal;
  TerminalTransaction transaction;
  OfflineStamp stamp;
};
const std::vector<ProcessedTransaction>& processedTransactions();
void clearProcessedTransactions();
// Scanner inhibit of terminal `terminal` from input record `input`.
void updateScannerInhibit(uint8_t terminal, int input);
// Every scanner inhibit cleared and set again from the input records.
void refreshScannerInhibits();

// Zones (1 to 64): membership of masters, the three occupancy counters and
// the local alarm state. Until the zone code is built the counters are kept
// here and membership changes are recorded.
void addToZone(int64_t masterRecord, uint8_t zone);
void removeFromZone(int64_t masterRecord, uint8_t zone);
// counter 0..2; delta +1 or -1, never below 0.
void changeZoneCounter(uint8_t zone, int counter, int delta);
int32_t zoneCounter(uint8_t zone, int counter);
void clearZoneCounters(uint8_t zone);
uint8_t localAlarmState(uint8_t zone);
struct ZoneChange {
  int64_t masterRecord;
  uint8_t zone;
  bool added;
};
const std::vector<ZoneChange>& zoneChanges();
void clearZoneChanges();

}  // namespace brevane
