// The offline tables are not built yet: their update marks are recorded.
#include "brevane/xmOffline.h"

namespace brevane {
namespace {
std::vector<OfflineMark> gMarks;
}

void initialiseOffline() {}

void flagOfflineUpdate(uint8_t terminal, uint8_t code) {
  if (gMarks.size() < 4096) gMarks.push_back({terminal, code});
}

const std::vector<OfflineMark>& offlineMarks() { return gMarks; }
void clearOfflineMarks() { gMarks.clear(); }

}  // namespace brevane
