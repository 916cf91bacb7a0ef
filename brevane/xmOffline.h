// Offline validation tables for terminals.
#pragma once

#include <cstdint>
#include <vector>

namespace brevane {

void initialiseOffline();
// Marks table `code` of the terminals' offline copies for an update; terminal
// 0 marks it for every terminal.
void flagOfflineUpdate(uint8_t terminal, uint8_t code);

// Until the offline tables are built, the marks are recorded here.
struct OfflineMark {
  uint8_t terminal;
  uint8_t code;
};
const std::vector<OfflineMark>& offlineMarks();
void clearOfflineMarks();

}  // namespace brevane
