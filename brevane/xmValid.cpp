// Tag validation is not built yet: the transactions handed to it are recorded.
#include "brevane/xmValid.h"

namespace brevane {
namespace {
std::vector<ProcessedTransaction> gProcessed;
}

void initialiseValidation() { clearRaisedEventSlots(); }

void processTerminalTransaction(uint8_t terminal, TerminalTransaction& transaction) {
  if (gProcessed.size() < 4096) gProcessed.push_back({terminal, transaction, offline});
}

const std::vector<ProcessedTransaction>& processedTransactions() { return gProcessed; }
void clearProcessedTransactions() { gProcessed.clear(); }

void updateScannerInhibit(uint8_t, int) {}

}  // namespace brevane
