// Tag validation is not built yet: the transactions handed to it are recorded.
#include "brevane/xmValid.h"

namespace brevane {
namespace {
std::vector<ProcessedTransaction> gProcessed;
std::vector<ZoneChange> gZoneChanges;
int32_t gZoneCounters[65][3];
}

void initialiseValidation() {
  clearRaisedEventSlots();
  for (int z = 0; z <= 64; ++z) clearZoneCounters(static_cast<uint8_t>(z));
}

void processTerminalTransaction(uint8_t terminal, TerminalTransaction& transaction) {
  if (gProcessed.size() < 4096) gProcessed.push_back({terminal, transaction, offline});
}

const std::vector<ProcessedTransaction>& processedTransactions() { return gProcessed; }
void clearProcessedTransactions() { gProcessed.clear(); }

void updateScannerInhibit(uint8_t, int) {}
void refreshScannerInhibits() {}

void addToZone(int64_t masterRecord, uint8_t zone) {
  if (gZoneChanges.size() < 4096) gZoneChanges.push_back({masterRecord, zone, true});
}
void removeFromZone(int64_t masterRecord, uint8_t zone) {
  if (gZoneChanges.size() < 4096) gZoneChanges.push_back({masterRecord, zone, false});
}
void changeZoneCounter(uint8_t zone, int counter, int delta) {
  if (zone > 64 || counter < 0 || counter > 2) return;
  int32_t& c = gZoneCounters[zone][counter];
  c = delta < 0 ? (c > 0 ? c - 1 : 0) : c + 1;
}
int32_t zoneCounter(uint8_t zone, int counter) {
  return zone <= 64 && counter >= 0 && counter <= 2 ? gZoneCounters[zone][counter] : 0;
}
void clearZoneCounters(uint8_t zone) {
  if (zone > 64) return;
  for (auto& c : gZoneCounters[zone]) c = 0;
}
uint8_t localAlarmState(uint8_t) { return 0; }
const std::vector<ZoneChange>& zoneChanges() { return gZoneChanges; }
void clearZoneChanges() { gZoneChanges.clear(); }

}  // namespace brevane
