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

}  // namespace brevane
