// Tag validation: the access decision of the controller role, its log scans
// and memory, and the raised-event queue.
#pragma once

#include <cstdint>
#include <vector>

#include "brevane/xmPoll.h"
#include "brevane/xmZone.h"  // zone membership and counters, used with the decision

namespace brevane {

constexpr int kTransRecord = 120;  // TerminalTransaction
namespace tro {
constexpr int kInjected = 0, kCode = 1, kExtCode = 2, kPinValue = 4, kPrefix = 6, kSiteCode = 8, kHolder = 16,
              kExtByte = 24, kExtLong = 32, kExtraByte = 40, kData = 48, kKind = 56;
}

void initialiseValidation();
// Handles one transaction of terminal `terminal` (0: the unit's own reader),
// under the offline stamp it came with.
void processTerminalTransaction(uint8_t terminal, TerminalTransaction& transaction);
// The same on the 120-byte record (tests, the injected form).
void processTransactionRecord(uint8_t terminal, uint8_t* r);
// The transactions handled so far (at most 4096), with their stamps.
struct ProcessedTransaction {
  uint8_t terminal;
  TerminalTransaction transaction;
  OfflineStamp stamp;
};
const std::vector<ProcessedTransaction>& processedTransactions();
void clearProcessedTransactions();
void validateTag(uint8_t terminal, uint8_t* r);
int lockoutPIN(const uint8_t key[9]);
int accessTimePatternValid(int pattern);
int lockoutDelayOk(uint16_t entryMinutes, uint16_t exitMinutes, int leaving, int zone, const uint8_t key[9]);
void insertMultipleTag(const uint8_t* r, int location);
int searchTagGrpCountTrans(uint16_t group, uint16_t* count);
int offlineValidation(int terminal);

// Raised events: queued in the middle of other work, raised on a later pass.
constexpr int kRaisedEventSlots = 15;
// Puts the event into the first free slot, slot 0 first; dropped when full.
void insertRaisedEvent(uint8_t terminal, uint16_t code);
// Raises and frees every queued event, in slot order.
void checkRaisedEvents();
void clearRaisedEventSlots();

// Scanner inhibit of terminal `terminal` from input record `input`.
void updateScannerInhibit(uint8_t terminal, int input);
// Every scanner inhibit cleared and set again from the input records.
void refreshScannerInhibits();

// The last holder granted at each terminal (escort rule), for tests.
struct HostEntry {
  uint64_t masterId = 0;
  int64_t time = 0;
};
extern HostEntry hostList[65];

}  // namespace brevane
