// Offline validation tables for terminals: which tables changed and which
// terminals need them.
#include "brevane/xmOffline.h"

#include "brevane/xmAux.h"
#include "brevane/xmTables.h"

namespace brevane {

uint64_t tablesChanged = 0;
int updateAborted = 0;
uint64_t flaggedTerminals = 0;
uint64_t failedTerminals = 0;

namespace {
std::vector<OfflineMark> gMarks;

bool terminalActive(int t) { return tTERM != nullptr && record(T_TERM, static_cast<size_t>(t))[8] == 1; }
}  // namespace

void initialiseOffline() {
  tablesChanged = ~0ull;
  updateAborted = 1;
  flaggedTerminals = ~0ull;
  failedTerminals = 0;
  offlineUpdateTimer = 600;
  gMarks.clear();
}

void flagOfflineUpdate(uint8_t terminal, uint8_t code) {
  if (gMarks.size() < 4096) gMarks.push_back({terminal, code});
  int32_t timer = offlineUpdateTimer.load();
  if (timer < 30) {
    // A change close to a due pass postpones it; one during a due or running
    // pass aborts that pass.
    if (timer != 0 || tablesChanged == 0)
      offlineUpdateTimer = 600;
    else
      updateAborted = 1;
  }
  if (code > 25)
    tablesChanged = ~0ull;
  else if (code >= 1)
    tablesChanged |= 1ull << (code - 1);
  if (terminal >= 1 && terminal <= 64) {
    flaggedTerminals |= 1ull << (terminal - 1);
  } else {
    // 0 (the table commands' "every terminal") and above 64: every active terminal.
    for (int j = 1; j <= 64; ++j)
      if (terminalActive(j)) flaggedTerminals |= 1ull << (j - 1);
  }
}

const std::vector<OfflineMark>& offlineMarks() { return gMarks; }
void clearOfflineMarks() { gMarks.clear(); }

}  // namespace brevane
