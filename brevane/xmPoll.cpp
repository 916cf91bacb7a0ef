// Terminal link state. The receive thread, the poll scheduler and the
// terminal exchanges are not built yet: their steps do nothing, so no
// terminal is reached.
#include "brevane/xmPoll.h"

#include <cstring>
#include <mutex>

namespace brevane {

TermLink term[kTerminals + 1];
char circBufT[kCircBufTSize];
std::atomic<uint32_t> circHeadT{0};
uint32_t circTailT = 0;
char outBufT[kOutBufTSize];
int outPosT = 0;
uint16_t msgIdT = 1;

namespace {
std::mutex gRingTMutex;
}

bool appendTerminalRing(const char* data, size_t length) {
  std::lock_guard<std::mutex> lock(gRingTMutex);
  uint32_t head = circHeadT.load(std::memory_order_relaxed);
  uint32_t tail = __atomic_load_n(&circTailT, __ATOMIC_ACQUIRE);
  size_t used = (head + kCircBufTSize - tail) % kCircBufTSize;
  if (length > static_cast<size_t>(kCircBufTSize - 1) - used) return false;
  for (size_t i = 0; i < length; ++i) {
    circBufT[head] = data[i];
    head = (head + 1) % kCircBufTSize;
  }
  circHeadT.store(head, std::memory_order_release);
  return true;
}

void resetTerminalLink() {
  for (auto& t : term) {
    t.pollTimer = 0;
    t.offlineLevel = 0;
    t.lastFailTime = 0;
    t.reportLoss = 1;
    t.sendFlags = 0;
    std::memset(t.challenge, 0, sizeof t.challenge);
    t.responseTimeTotal = 0;
    t.pollCount = 0;
    t.pollErrors = 0;
    t.lastAverage = 0;
  }
  std::lock_guard<std::mutex> lock(gRingTMutex);
  circHeadT = 0;
  __atomic_store_n(&circTailT, 0, __ATOMIC_RELEASE);
  outPosT = 0;
  msgIdT = 1;
}

void startTerminalReceiver() {}
void stopTerminalReceiver() {}
void passThroughToTerminal(uint8_t) {}
void initialisePolling() {}
void checkTerminalTime() {}
void pollTerminals() {}
void checkResponseT() {}

}  // namespace brevane
