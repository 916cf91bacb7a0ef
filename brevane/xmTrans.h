// Legacy transactions raised by the service.
#pragma once

#include <cstdint>
#include <vector>

namespace brevane {

constexpr int kInfoSize = 120;  // the information record of an event

// Builds and stores the transaction of event `code` for `terminal`; `info` is
// the 120-byte information record or null.
void raiseEvent(uint8_t terminal, uint16_t code, int store, const uint8_t* info);

// Until the transaction log is built, raised events are recorded here.
struct RaisedEvent {
  uint8_t terminal;
  uint16_t code;
  int store;
  uint8_t info[kInfoSize];
  bool hasInfo;
};
const std::vector<RaisedEvent>& raisedEvents();
void clearRaisedEvents();

void initialiseTerminalTransactions();
void checkPendingTransactions();
void checkTransactions();

}  // namespace brevane
