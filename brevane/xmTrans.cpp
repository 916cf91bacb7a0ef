// Records raised events; the transaction log replaces this.
#include "brevane/xmTrans.h"

#include <cstring>

namespace brevane {
namespace {
std::vector<RaisedEvent> gRaised;
}

void raiseEvent(uint8_t terminal, uint16_t code, int store, const uint8_t* info) {
  RaisedEvent e{};
  e.terminal = terminal;
  e.code = code;
  e.store = store;
  e.hasInfo = info != nullptr;
  if (info) std::memcpy(e.info, info, kInfoSize);
  gRaised.push_back(e);
}

const std::vector<RaisedEvent>& raisedEvents() { return gRaised; }
void clearRaisedEvents() { gRaised.clear(); }

void initialiseTerminalTransactions() {}
void checkPendingTransactions() {}
void checkTransactions() {}

}  // namespace brevane
