// The terminal link: the 65 link records, the terminal receive thread and
// ring, the terminal frame builder and its exchanges, the poll scheduler and
// the set-up messages that bring a terminal on line.
//
// Exchanges return 0 for a valid reply, 1 for no reply or an error status,
// 2 (nothing sent) while a host pass-through is open.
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
  // Terminal-mode fields, kept by the terminal-mode code.
  uint8_t modeRefresh = 0;       // re-check the terminal's mode
  uint8_t currentMode[2] = {0};  // bytes 134 and 135 of the terminal record
  uint8_t modes[37] = {0};       // the Term_Mode_T image
  // CRC-16/BUYPASS of characters 65..74 of the parameter-check reply; 0 when it failed.
  uint16_t parameterChecksum = 0;
  // Record 0 only: the terminal port's listening socket.
  std::atomic<int> listenSocket{-1};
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

// ---- frames ----
extern uint8_t unitStatusT;  // status byte of the last terminal reply
void insertHeaderT(uint8_t address, uint16_t command);
void outNibbleToHexT(unsigned v);
void outByteToHexT(unsigned v);
void outWordToHexT(unsigned v);
void outLongToHexT(uint32_t v);
int sendMessageT(int timeout, int retries);
int udpSendMessageT(const struct sockaddr_in& address, int timeout, int retries);
// Waits at most *ticks (10 ms) for one more valid reply to the last frame
// sent: 0 when one came (its payload from inPosT), 1 otherwise; *ticks keeps
// what is left of the wait.
int awaitReplyT(int* ticks);
// Replies are also taken from `peer` while a host command searches for a
// terminal that the terminal table does not hold yet; nullptr ends that.
void acceptSearchPeer(const struct sockaddr_in* peer);
// Payload of the last valid reply, read from inPosT; false (nothing read)
// when the reply is shorter than asked.
bool replyByteT(uint8_t* value);
bool replyBytesT(uint8_t* out, int n);
int isIpTerm(uint8_t address);
int is485Term(uint8_t address);

// ---- set-up messages ----
void initialiseTerminal(uint8_t address);
void checkTerminalSeed(uint8_t address);
void sendTerminalIpInfo(uint8_t address);
void readInputStatus(uint8_t address);
void sendInputParameters(uint8_t address);
void sendOutputParameters(uint8_t address);
// Output parameters (57) of one output-device record: the relay bank of its
// output number with the terminal's hardware type, its bits, and the mode flag
// (1 when the record's entry for mode number m, m at most 25, is not 0).
struct OutputBanks {
  uint8_t banks[3] = {0, 0, 0};
  int count = 0;
  uint8_t mask = 0;
  uint8_t flag = 0;
};
OutputBanks outputBanks(uint8_t hardwareType, const uint8_t* outputRecord, uint8_t modeNumber);
void sendOutputParameter(uint8_t address, const OutputBanks& banks);
// Last known state of every input-device record (bit 7: already reported).
extern uint8_t idCurrentState[512];

// ---- terminal transactions ----
struct TerminalTransaction {
  uint8_t injected = 0;
  uint8_t code = 0;
  uint8_t extCode = 0;
  uint16_t pinValue = 0;
  uint8_t prefixByte = 0;
  uint16_t siteCode = 0;
  uint64_t holderId = 0;
  uint8_t extByte = 0;
  uint64_t extLong = 0;
  uint8_t extraByte = 0;
  uint8_t data[8] = {0};
  uint64_t kind = 0;  // for code 0x48 the same place holds eventValue
};
constexpr int kTerminalTransactionSize = 120;
// The 120-byte layout, field by field (also that of the local queue).
void transactionToBytes(const TerminalTransaction& t, uint8_t* out);
TerminalTransaction transactionFromBytes(const uint8_t* in);
struct OfflineStamp {
  int64_t time = 0;
  uint16_t code = 0;  // 0: no stamp
};
extern OfflineStamp offline;
// Parses one transaction of text (length characters) from *position; false
// when the text ends before the transaction does (the record is then partial).
bool getTerminalTransaction(TerminalTransaction* t, const char* text, int length, int* position);

}  // namespace brevane
