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
void skipChars(int n) { inPos = has(n) ? inPos + n : dataEnd(); }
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

bool hasAddress(const struct sockaddr_in& a) { return a.sin_addr.s_addr != 0 && a.sin_port != 0; }

// A terminal's host name (50 bytes) and port from the request, resolved;
// false (status 0x40) when the name does not resolve.
bool readTerminalTarget(char host[51], uint16_t* port, struct sockaddr_in* to) {
  readName(host);
  *port = readWord();
  uint32_t a = hostToIp(host);
  if (a == 0) {
    unitStatus |= 0x40;
    return false;
  }
  *to = makeAddr(a, *port);
  return true;
}

// Stores the terminal's network data in its record.
void storeTerminalAddress(uint8_t* rec, uint16_t port, const struct sockaddr_in& to) {
  std::lock_guard<std::mutex> lock(ipTableMutex());
  wr16(rec + termoff::kPort, port);
  wr32(rec + termoff::kResolved, ntohl(to.sin_addr.s_addr));
  storeSockAddr(rec + termoff::kSockAddr, to);
}
struct sockaddr_in storedAddress(const uint8_t* rec) {
  std::lock_guard<std::mutex> lock(ipTableMutex());
  return loadSockAddr(rec + termoff::kSockAddr);
}

// The finished frame to one address; a terminal without an address gets
// nothing and the exchange fails.
int sendTo(const struct sockaddr_in& to, int timeout) {
  int r = hasAddress(to) ? udpSendMessageT(to, timeout, 0) : 1;
  resetInBufT();
  return r;
}

// The assignment exchange: network information, the address command and,
// with a site key, the key itself; a failed exchange sets 0x40.
void assignExchange(uint8_t t, uint32_t fixed, const char* controllerName, const struct sockaddr_in& to) {
  insertHeaderT(t, 0x62);
  for (int i = 0; i < 50; ++i) outByteToHexT(static_cast<uint8_t>(controllerName[i]));
  outWordToHexT(static_cast<uint16_t>(conf.termPort));
  outWordToHexT(0);
  sendTo(to, 0);
  plainHeaderT(t, 0x04);
  outLongToHexT(fixed);
  outByteToHexT(t);
  if (sendTo(to, 400) != 0) {
    unitStatus |= 0x40;
    return;
  }
  if (siteKeySet()) {
    // Terminals take the site key as it is; it is never logged.
    insertHeaderT(t, 0x0C);
    for (int i = 0; i < 6; ++i) outByteToHexT(upa[upaoff::kSiteKey + i]);
    if (sendTo(to, 400) != 0) unitStatus |= 0x40;
  }
}

// ---- the terminal search ----
struct Found {
  uint8_t address;
  uint32_t fixed;
  uint8_t type;
};
struct Search {
  Found entries[64];
  int n = 0;
};

// The auto-identify answer in inBufT: fixed address, address byte, product type.
void storeAnswer(Search& s) {
  uint8_t b[6];
  if (s.n >= 64 || !replyBytesT(b, 6)) return;
  const uint32_t fixed = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  s.entries[s.n++] = {b[4], fixed, b[5]};
}

// Sends the auto-identify frame in outBufT to `to`, takes the first answer
// within `firstTicks` and then every answer to the same frame within `moreTicks`.
void collectAnswers(Search& s, const struct sockaddr_in& to, int firstTicks, int moreTicks) {
  if (udpSendMessageT(to, firstTicks, 0) != 0) {
    resetInBufT();
    return;
  }
  storeAnswer(s);
  while (s.n < 64 && awaitReplyT(&moreTicks) == 0) storeAnswer(s);
  resetInBufT();
}

void enableAutoIdentify() {
  insertHeaderT(255, 0x06);
  sendMessageT(0, 0);
}
void autoIdentifyFrame(uint16_t windowMs, uint8_t typeByte) {
  insertHeaderT(255, 0x02);
  outWordToHexT(windowMs);
  outByteToHexT(typeByte);
}

// Every distinct terminal address of the terminal table, once; of several
// terminals with one address the last counts.
void searchTable(Search& s, uint8_t typeByte) {
  if (!tTERM) return;
  struct sockaddr_in seen[kTerminals + 1];
  for (int a = 1; a <= kTerminals; ++a) seen[a] = storedAddress(record(T_TERM, static_cast<size_t>(a)));
  const int answerTime = upa ? rd16(upa + upaoff::kAnswerTime) : 0;
  for (int a = 1; a <= kTerminals && s.n < 64; ++a) {
    const struct sockaddr_in& to = seen[a];
    if (!hasAddress(to)) continue;
    bool later = false;
    for (int b = a + 1; b <= kTerminals && !later; ++b)
      later = seen[b].sin_addr.s_addr == to.sin_addr.s_addr && seen[b].sin_port == to.sin_port;
    if (later) continue;
    enableAutoIdentify();
    autoIdentifyFrame(1, typeByte);
    collectAnswers(s, to, 6, answerTime + 7);
    enableAutoIdentify();
  }
}

// Longest wait for further answers at a named address: a host's window of up
// to 25.5 s would outlast the main-loop watchdog.
constexpr int kSearchMoreTicks = 900;

// A terminal named by the host, not yet in the terminal table: its network
// information first, then the search at its address. False when the request
// is refused (its status set).
bool searchAddress(Search& s, uint8_t window, uint8_t typeByte) {
  // Controller name (50 bytes), four characters, host name (50 bytes), port.
  if (!has(100 + 4 + 100 + 4)) {
    unitStatus |= 0x02;
    return false;
  }
  char controllerName[51], host[51];
  readName(controllerName);
  skipChars(4);
  uint16_t port = 0;
  struct sockaddr_in to {};
  if (hostToIp(controllerName) == 0) {
    unitStatus |= 0x40;
    return false;
  }
  if (!readTerminalTarget(host, &port, &to)) return false;
  acceptSearchPeer(&to);
  insertHeaderT(255, 0x62);
  for (int i = 0; i < 50; ++i) outByteToHexT(static_cast<uint8_t>(controllerName[i]));
  outWordToHexT(static_cast<uint16_t>(conf.termPort));
  outWordToHexT(tCNTR ? rd16(tCNTR + 2) : 0);
  sendTo(to, 0);
  insertHeaderT(255, 0x06);
  sendTo(to, 0);
  const int windowMs = window * 100 > 100 ? window * 100 : 100;
  autoIdentifyFrame(static_cast<uint16_t>(windowMs), typeByte);
  const int answerTime = upa ? rd16(upa + upaoff::kAnswerTime) : 0;
  // The whole search stays well inside the main-loop watchdog.
  int more = answerTime + 1 + windowMs / 10;
  if (more > kSearchMoreTicks) more = kSearchMoreTicks;
  collectAnswers(s, to, 500, more);
  acceptSearchPeer(nullptr);
  return true;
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
    skipChars(4);
    char host[51];
    uint16_t port = 0;
    if (!readTerminalTarget(host, &port, &to)) return;
    {
      std::lock_guard<std::mutex> lock(ipTableMutex());
      std::memset(rec + termoff::kName, 0, termoff::kNameLen);
      std::memcpy(rec + termoff::kName, host, 50);
    }
    storeTerminalAddress(rec, port, to);
  } else {
    to = storedAddress(rec);
  }
  assignExchange(t, fixed, controllerName, to);
}

void removeTerminal(uint8_t t, uint32_t fixed, int dataChars) {
  if (!tTERM) return;
  uint8_t* rec = record(T_TERM, t);
  if (dataChars > 113) {
    char host[51];
    uint16_t port = 0;
    struct sockaddr_in to {};
    if (!readTerminalTarget(host, &port, &to)) return;
    storeTerminalAddress(rec, port, to);
  }
  // The frames go to the stored address, with or without a host name.
  const struct sockaddr_in to = storedAddress(rec);
  insertHeaderT(t, 0x62);
  for (int i = 0; i < 50; ++i) outByteToHexT(0);
  outWordToHexT(0);
  outWordToHexT(0);
  sendTo(to, 50);
  if (siteKeySet()) {
    insertHeaderT(t, 0x0C);
    for (int i = 0; i < 6; ++i) outByteToHexT(0);
    sendTo(to, 200);
  }
  plainHeaderT(t, 0x04);
  outLongToHexT(fixed);
  outByteToHexT(255);
  sendTo(to, 200);
  std::lock_guard<std::mutex> lock(ipTableMutex());
  std::memset(rec + termoff::kName, 0, termoff::kNameLen);
  wr16(rec + termoff::kPort, 0);
  wr32(rec + termoff::kResolved, 0);
  storeSockAddr(rec + termoff::kSockAddr, makeAddr(0, 0));
}

void findTerminals() {
  Search s;
  const uint8_t window = readByte();
  int typeDigit = -1;
  if (has(1)) typeDigit = hexToNibble(inBuf, &inPos);
  const uint8_t typeByte = typeDigit < 0 ? 0 : typeDigit < 4 ? 1 : 2;
  const int kind = typeDigit < 0 ? 0 : typeDigit & 0x03;
  if (kind == 0) {
    searchTable(s, typeByte);
  } else if (kind == 2 && !searchAddress(s, window, typeByte)) {
    return;  // refused: no data
  }
  outByteToHex(static_cast<unsigned>(s.n));
  for (int i = 0; i < s.n; ++i) {
    outByteToHex(s.entries[i].address);
    outLongToHex(s.entries[i].fixed);
    outByteToHex(s.entries[i].type);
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
