// Terminal link state shared with the host link: the 65 link records, the
// terminal receive ring and the terminal output line. The polling itself
// (receive thread, scheduler, exchanges) builds on these.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

namespace brevane {

constexpr int kTerminals = 64;

struct TermLink {
  std::atomic<int32_t> pollTimer{0};  // seconds, counted down by the tick (1..64)
  uint8_t offlineLevel = 0;
  int64_t lastFailTime = 0;
  uint8_t reportLoss = 0;
  uint8_t sendFlags = 0;
  uint8_t challenge[6] = {0};
  int64_t responseTimeTotal = 0;  // 10 ms ticks
  int64_t pollCount = 0;
  uint16_t pollErrors = 0;
  int32_t lastAverage = 0;  // last reported average response time (ticks)
  // Record 0 only: the terminal port's listening socket.
  int listenSocket = -1;
  uint16_t listenPort = 0;
  struct sockaddr_in listenAddress {};
};
extern TermLink term[kTerminals + 1];

// Terminal receive ring: written by the terminal receive thread, read by the
// main loop through extractCharactersT.
constexpr int kCircBufTSize = 600;
extern char circBufT[kCircBufTSize];
extern std::atomic<uint32_t> circHeadT;
extern uint32_t circTailT;
// Appends one datagram to the terminal ring as one unit; false (nothing
// written) when it would overrun unread text.
bool appendTerminalRing(const char* data, size_t length);

constexpr int kOutBufTSize = 1700;
extern char outBufT[kOutBufTSize];
extern int outPosT;
extern uint16_t msgIdT;

// Clears the link records and the terminal ring (start-up, tests).
void resetTerminalLink();
// Starts the terminal receive thread.
void startTerminalReceiver();
void stopTerminalReceiver();
// Sends the host frame copied to outBufT (CRC recomputed from outPosT) to
// `terminal` without waiting.
void passThroughToTerminal(uint8_t terminal);

// Main-loop steps and start-up of the terminal link.
void initialisePolling();
void checkTerminalTime();
void pollTerminals();
void checkResponseT();

}  // namespace brevane
