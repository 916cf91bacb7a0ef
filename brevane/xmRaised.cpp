// Raised events: fifteen slots filled in the middle of other work and raised
// one main-loop pass later, in slot order.
#include <cstdint>

#include "brevane/xmTrans.h"
#include "brevane/xmValid.h"

namespace brevane {
namespace {
struct RaisedSlot {
  uint8_t terminal = 0;
  uint16_t code = 0;  // 0: free
};
RaisedSlot gSlots[kRaisedEventSlots];
}  // namespace

void insertRaisedEvent(uint8_t terminal, uint16_t code) {
  if (code == 0) return;
  for (auto& s : gSlots) {
    if (s.code == 0) {
      s.terminal = terminal;
      s.code = code;
      return;
    }
  }
}

void checkRaisedEvents() {
  for (auto& s : gSlots) {
    if (s.code == 0) continue;
    uint8_t terminal = s.terminal;
    uint16_t code = s.code;
    s.code = 0;
    raiseEvent(terminal, code, 1, nullptr);
  }
}

void clearRaisedEventSlots() {
  for (auto& s : gSlots) s = RaisedSlot{};
}

}  // namespace brevane
