#include "brevane/xmTermCmd.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "brevane/bytes.h"
#include "brevane/xmAux.h"
#include "brevane/xmCmd.h"
#include "brevane/xmComms.h"
#include "brevane/xmPoll.h"
#include "brevane/xmTables.h"
#include "brevane/xmUpa.h"

namespace brevane {
namespace {
std::atomic<bool> gPollingStopped{false};

int dataEnd() { return msgLen - 5; }
bool has(int chars) { return chars >= 0 && static_cast<int64_t>(inPos) + chars <= dataEnd(); }
uint8_t readByte() { return has(2) ? hexToByte(inBuf, &inPos) : 0; }
uint16_t readWord() { return has(4) ? hexToWord(inBuf, &inPos) : 0; }
void readName(char out[51]) {
  std::memset(out, 0, 51);
  for (int i = 0; i < 50; ++i) out[i] = static_cast<char>(readByte());
}

bool siteKeySet() {
  uint8_t key[6];
  upaSiteKey(key);
  uint8_t any = 0;
  for (uint8_t b : key) any = static_cast<uint8_t>(any | b);
  std::memset(key, 0, sizeof key);
  return any != 0;
}

// A terminal header without its authentication field.
void plainHeaderT(uint8_t address, uint16_t command) {
  const int saved = seedSet;
  seedSet = 0;
  insertHeaderT(address, command);
  seedSet = saved;
}

struct sockaddr_in makeAddr(uint32_t hostOrder, uint16_t port) {
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(hostOrder);
  return a;
}

// The assignment exchange: network information, the address command and,
// with a site key, the key itself; a failed exchange sets 0x40.
void assignExchange(uint8_t t, uint32_t fixed, const char* controllerName, const struct sockaddr_in& to) {
  insertHeaderT(t, 0x62);
  for (int i = 0; i < 50; ++i) outByteToHexT(static_cast<uint8_t>(controllerName[i]));
  outWordToHexT(static_cast<uint16_t>(conf.termPort));
  outWordToHexT(0);
  udpSendMessageT(to, 0, 0);
  plainHeaderT(t, 0x04);
  outLongToHexT(fixed);
  outByteToHexT(t);
  if (udpSendMessageT(to, 400, 0) != 0) {
    unitStatus |= 0x40;
    return;
  }
  resetInBufT();
  if (siteKeySet()) {
    // Terminals take the site key as it is; it is never logged.
    insertHeaderT(t, 0x0C);
    for (int i = 0; i < 6; ++i) outByteToHexT(upa[upaoff::kSiteKey + i]);
    if (udpSendMessageT(to, 400, 0) != 0) unitStatus |= 0x40;
    resetInBufT();
  }
}
}  // namespace

void resetTerminals() {
  insertHeaderT(255, 0x08);
  sendMessageT(0, 0);
}

void seedAllTerminals() {
  for (uint8_t t = 1; t <= kTerminals; ++t) checkTerminalSeed(t);
}

void assignTerminal(uint8_t t, uint32_t fixed, int dataChars) {
  if (!tTERM || dataChars <= 10) return;
  uint8_t* rec = record(T_TERM, t);
  char controllerName[51] = {0};
  struct sockaddr_in to {};
  if (dataChars > 217) {
    readName(controllerName);
    inPos = has(4) ? inPos + 4 : dataEnd();
    char host[51];
    readName(host);
    uint16_t port = readWord();
    uint32_t a = hostToIp(host);
    if (a == 0) {
      unitStatus |= 0x40;
      return;
    }
    to = makeAddr(a, port);
    std::lock_guard<std::mutex> lock(ipTableMutex());
    std::memset(rec + termoff::kName, 0, termoff::kNameLen);
    std::memcpy(rec + termoff::kName, host, 50);
    wr16(rec + termoff::kPort, port);
    wr32(rec + termoff::kResolved, a);
    storeSockAddr(rec + termoff::kSockAddr, to);
  } else {
    std::lock_guard<std::mutex> lock(ipTableMutex());
    to = loadSockAddr(rec + termoff::kSockAddr);
  }
  assignExchange(t, fixed, controllerName, to);
}

void removeTerminal(uint8_t t, uint32_t fixed, int dataChars) {
  if (!tTERM) return;
  uint8_t* rec = record(T_TERM, t);
  if (dataChars > 113) {
    char host[51];
    readName(host);
    uint16_t port = readWord();
    uint32_t a = hostToIp(host);
    if (a == 0) {
      unitStatus |= 0x40;
      return;
    }
    std::lock_guard<std::mutex> lock(ipTableMutex());
    wr16(rec + termoff::kPort, port);
    wr32(rec + termoff::kResolved, a);
    storeSockAddr(rec + termoff::kSockAddr, makeAddr(a, port));
  }
  insertHeaderT(t, 0x62);
  for (int i = 0; i < 50; ++i) outByteToHexT(0);
  outWordToHexT(0);
  outWordToHexT(0);
  sendMessageT(50, 0);
  resetInBufT();
  if (siteKeySet()) {
    insertHeaderT(t, 0x0C);
    for (int i = 0; i < 6; ++i) outByteToHexT(0);
    sendMessageT(200, 0);
    resetInBufT();
  }
  plainHeaderT(t, 0x04);
  outLongToHexT(fixed);
  outByteToHexT(255);
  sendMessageT(200, 0);
  resetInBufT();
  std::lock_guard<std::mutex> lock(ipTableMutex());
  std::memset(rec + termoff::kName, 0, termoff::kNameLen);
  wr16(rec + termoff::kPort, 0);
  wr32(rec + termoff::kResolved, 0);
  storeSockAddr(rec + termoff::kSockAddr, makeAddr(0, 0));
}

void findTerminals() {
  struct Entry {
    uint8_t address;
    uint32_t fixed;
    uint8_t type;
  } entries[64];
  int n = 0;
  has(2) ? (void)readByte() : (void)0;
  uint8_t typeDigit = 0xFF;
  if (has(1)) typeDigit = hexToNibble(inBuf, &inPos);
  const uint8_t typeByte = typeDigit == 0xFF ? 0 : typeDigit < 4 ? 1 : 2;
  // Each distinct terminal address once (the last of equal ones counts).
  struct sockaddr_in seen[kTerminals];
  int seenCount = 0;
  for (int a = kTerminals; a >= 1 && n < 64 && tTERM; --a) {
    struct sockaddr_in to;
    {
      std::lock_guard<std::mutex> lock(ipTableMutex());
      to = loadSockAddr(record(T_TERM, static_cast<size_t>(a)) + termoff::kSockAddr);
    }
    if (to.sin_addr.s_addr == 0 || to.sin_port == 0) continue;
    bool dup = false;
    for (int i = 0; i < seenCount && !dup; ++i)
      dup = seen[i].sin_addr.s_addr == to.sin_addr.s_addr && seen[i].sin_port == to.sin_port;
    if (dup) continue;
    seen[seenCount++] = to;
    insertHeaderT(255, 0x06);
    udpSendMessageT(to, 0, 0);
    insertHeaderT(255, 0x02);
    outWordToHexT(1);
    outByteToHexT(typeByte);
    if (udpSendMessageT(to, 6, 0) == 0) {
      int pos = inPosT;
      int end = msgLenT - 5;
      if (end - pos >= 12 && n < 64) {
        entries[n].fixed = hexToLong(inBufT, &pos);
        entries[n].address = hexToByte(inBufT + 9);
        entries[n].type = hexToByte(inBufT, &pos);
        ++n;
      }
    }
    resetInBufT();
    insertHeaderT(255, 0x06);
    udpSendMessageT(to, 0, 0);
  }
  outByteToHex(static_cast<unsigned>(n));
  for (int i = 0; i < n; ++i) {
    outByteToHex(entries[i].address);
    outLongToHex(entries[i].fixed);
    outByteToHex(entries[i].type);
  }
}

void terminalMap(uint8_t b) {
  uint64_t map = 0;
  for (int t = 1; t <= kTerminals && tTERM; ++t) {
    if (record(T_TERM, static_cast<size_t>(t))[termoff::kType] != 1) continue;
    uint8_t level = term[t].offlineLevel;
    bool on = b == 0 ? level == 0 : (level >= 1 && level <= 5);
    if (on) map |= uint64_t{1} << (t - 1);
  }
  for (int i = 7; i >= 0; --i) outByteToHex(static_cast<uint8_t>(map >> (8 * i)));
}

void setPollingStopped(bool stopped) { gPollingStopped = stopped; }
bool pollingStopped() { return gPollingStopped; }

}  // namespace brevane
