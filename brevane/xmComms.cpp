/*
 * Moves framed text lines between the host, other units and the terminals. A receive thread and
 * appendBrokerText fill a character ring. checkComms empties it, assembles and checks a line, then
 * hands it to a terminal, answers a repeat itself or returns 1 for a new command, whose reply
 * sendResponse completes with status and CRC. insertHeader and sendMessage carry the unit's own
 * requests and use the same inBuf and outBuf. initialiseComms has to run first, because it clears
 * the tables and marks the IP entries before the thread looks at them; shutdownComms joins the
 * thread before closing its sockets.
 */
#include "brevane/xmComms.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brevane/bytes.h"
#include "brevane/xmAux.h"
#include "brevane/xmCmd.h"
#include "brevane/xmMqtt.h"
#include "brevane/xmPoll.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "platform/fixed_paths.h"

namespace brevane {

char circBuf[kCircBufSize];
// Sender of the character at the same index of circBuf, so the origin of a line can be read at its
// start character even when lines of several senders follow each other.
struct sockaddr_in ipAddr[kCircBufSize];
// Next index to write, moved by appendRing; circTail is the next index to read, moved by
// extractCharacters. Equal values mean an empty ring.
std::atomic<uint32_t> circHead{0};
std::atomic<uint32_t> circTail{0};

char inBuf[kLineSize + 1];
int inHead = 0;
int msgLen = 0;
// Read position, starting at the first data character. Header positions in a line: 0 start
// character, 1 host, 3 source unit, 7 destination unit, 9 destination terminal, 11 message id
// (four digits), 15 command, or status in a reply.
int inPos = 17;
uint16_t crcAccum = 0;
uint8_t msgFromHost, msgFromContr, msgDestContr, msgDestTerm, msgCommand;
uint16_t msgIdIn = 0;
uint16_t msgCrcIn = 0;
struct sockaddr_in remoteHost {};
bool remoteHostSet = false;
bool lineAvailable = false;

char outBuf[kLineSize];
int outPos = 17;
char outBufTmp[kLineSize];
uint8_t msgDestHost = 0;
int globalAddress = 0;
int noResponse = 0;
uint8_t unitStatus = 0;
uint16_t msgId = 0;
uint8_t waitAutoId = 0;
std::atomic<uint8_t> fallbackMode{0};
// Indexed by the source address 0 to 248; holds the id and CRC of the last command accepted and
// the last one answered, from which checkComms recognises a repeat.
RepeatEntry contr[kControllers];

char inBufT[kLineSizeT + 1];
int inHeadT = 0;
int msgLenT = 0;
int inPosT = 0;
uint16_t crcAccumT = 0;
bool lineAvailableT = false;

namespace {
// Serialises the writers of the ring (receive thread, broker text, requests put back by
// sendMessage) and the reset in initialiseComms. The reader does not take it; it relies on the
// order of the atomic indices.
std::mutex gRingMutex;
std::atomic<uint32_t> gRingDrops{0};
// Guards the address, port, changed and socket fields of the IP records, which the receive thread
// and the sending code share.
std::mutex gIpMutex;

// Line assembly state of one input (host or terminal).
struct Assembly {
  bool waitingStart = true;
  bool overflow = false;
  // The last four characters seen, not yet in the CRC. When the carriage return comes they are the
  // line's own CRC digits, which must stay out of the sum.
  char delay[4] = {0};
  int delayCount = 0;
};
Assembly gHostAsm;
Assembly gTermAsm;
// Set when the last command was a broadcast left without reply; the next command is then run even
// if its id and CRC match the last answered one.
bool gPrevUnansweredBroadcast = false;

// The line being answered: where it came from.
struct sockaddr_in gLineRemote {};
bool gLineRemoteSet = false;

// Must be joined by shutdownComms before static objects are destroyed: destroying a thread object
// that is still joinable ends the program.
std::thread gRxThread;
std::atomic<bool> gRxStop{false};
std::atomic<bool> gRxRunning{false};

// Name resolution and statistics rounds.
int gDnsIndex = 1;  // 1..248 IP entries, 249..312 terminals 1..64
bool gDnsReported[kControllers + kTerminals + 1];
int gStatsTerm = 1;

constexpr int kEntries = kControllers;

uint8_t* ipRec(int e) { return record(T_IP, static_cast<size_t>(e)); }
uint8_t* termRec(int t) { return record(T_TERM, static_cast<size_t>(t)); }

// A closed socket is -1, held in the record as 0xFFFFFFFF. This accessor and those below for port,
// address and changed flag take no lock; their callers hold gIpMutex.
int32_t ipSocket(int e) { return static_cast<int32_t>(rd32(ipRec(e) + ipoff::kSocket)); }
void setIpSocket(int e, int32_t s) { wr32(ipRec(e) + ipoff::kSocket, static_cast<uint32_t>(s)); }
uint16_t ipPort(int e) { return rd16(ipRec(e) + ipoff::kPort); }
uint32_t ipResolved(int e) { return rd32(ipRec(e) + ipoff::kResolved); }
bool ipChanged(int e) { return rd32(ipRec(e) + ipoff::kChanged) != 0; }
void setIpChanged(int e, bool on) { wr32(ipRec(e) + ipoff::kChanged, on ? 1 : 0); }

// A NUL-ended name of at most len bytes out of a record.
std::string recordName(const uint8_t* p, int len) {
  int n = 0;
  while (n < len && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string dotted(uint32_t hostOrderAddr) {
  struct in_addr in {};
  in.s_addr = htonl(hostOrderAddr);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

// Opens entry e's socket (lock held): entry 0 listens on 127.0.0.1, the
// unit's own entry on its own address when its port differs from entry 0's.
void openEntry(int e, int own) {
  uint32_t addr = e == 0 ? INADDR_LOOPBACK : ipResolved(e);
  storeSockAddr(ipRec(e) + ipoff::kSockAddr, makeAddr(addr, ipPort(e)));
  if (ipPort(e) == 0) {
    std::fprintf(stderr, "[LA=%02X] IP=%08lX Port number may not be 0\n", e, static_cast<unsigned long>(addr));
    return;
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    std::fprintf(stderr, "[LA=%02X] IP=%08lX unable to open socket: %s\n", e, static_cast<unsigned long>(addr),
                 std::strerror(errno));
    return;
  }
  bool bindIt = e == 0 || (e == own && ipPort(e) != ipPort(0));
  if (bindIt) {
    struct sockaddr_in a = makeAddr(addr, ipPort(e));
    std::fprintf(stderr, "[LA=%02X][%s:%d] Listening.\n", e, dotted(addr).c_str(), ipPort(e));
    if (::bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "Cannot bind to port %d\n", ipPort(e));
      ::close(s);
      s = -1;
    }
  }
  setIpSocket(e, s);
}

void closeEntry(int e) {
  int32_t s = ipSocket(e);
  if (s >= 0) ::close(s);
  setIpSocket(e, -1);
}

// Set-up pass of the receive thread.
void setupListeners(int own) {
  std::fprintf(stderr, "Setup UDP listeners.\n");
  std::lock_guard<std::mutex> lock(gIpMutex);
  uint16_t hostPort = static_cast<uint16_t>(platform::fixedPort(conf.hostPort));
  // Entry 0 takes its port from the configuration before it is opened; openEntry also compares the
  // own entry's port with this one.
  if (ipPort(0) != hostPort) wr16(ipRec(0) + ipoff::kPort, hostPort);
  if (ipSocket(0) < 0 && ipChanged(0)) {
    setIpChanged(0, false);
    openEntry(0, own);
  }
  for (int e = 1; e < kEntries; ++e) {
    if (!ipChanged(e)) continue;
    // The flag is cleared before the work, under the same lock, so a change made afterwards by
    // checkDNS starts another pass. An entry whose address is 0 is closed and stays closed.
    setIpChanged(e, false);
    closeEntry(e);
    if (ipResolved(e) != 0) openEntry(e, own);
  }
}

bool setupNeeded(int own, int lastOwn) {
  if (own != lastOwn) return true;
  std::lock_guard<std::mutex> lock(gIpMutex);
  for (int e = 1; e < kEntries; ++e)
    if (ipChanged(e)) return true;
  return false;
}

// Accepts every sender while safeIp is 0 or entry 0 has no address. Otherwise the sender must be
// loopback or match the resolved address of some entry; the port is not compared.
bool senderAllowed(const struct sockaddr_in& from) {
  if (conf.safeIp == 0) return true;
  std::lock_guard<std::mutex> lock(gIpMutex);
  if (ipResolved(0) == 0) return true;
  uint32_t a = ntohl(from.sin_addr.s_addr);
  if (a == INADDR_LOOPBACK) return true;
  for (int e = 0; e < kEntries; ++e)
    if (ipResolved(e) == a) return true;
  return false;
}

void cntrCommsRx() {
  int lastOwn = -1;
  char buf[kLineSize];
  while (!gRxStop) {
    int own = unitAddress();
    if (lastOwn < 0 || setupNeeded(own, lastOwn)) {
      setupListeners(own);
      lastOwn = own;
    }
    struct pollfd fds[2];
    int n = 0;
    {
      std::lock_guard<std::mutex> lock(gIpMutex);
      // The descriptors are polled after the lock is released. That works because this thread
      // itself closes them in setupListeners, and shutdownComms closes them only after the join.
      if (ipSocket(0) >= 0) fds[n++] = {ipSocket(0), POLLIN, 0};
      if (own >= 1 && own <= 248 && ipSocket(own) >= 0) fds[n++] = {ipSocket(own), POLLIN, 0};
    }
    // The 500 ms limit lets the loop notice a stop request, a changed entry or a new own address
    // without traffic. With no open socket (n is 0) the call is simply a pause.
    int rc = ::poll(fds, static_cast<nfds_t>(n), 500);
    if (rc < 0) {
      if (errno != EINTR) std::fprintf(stderr, "error: cntrCommsRx poll failed: %s\n", std::strerror(errno));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      struct sockaddr_in from {};
      socklen_t fromLen = sizeof from;
      // Reading comes before the role and sender checks, so a refused datagram is taken off the
      // socket; left there, it would make the next poll return at once.
      ssize_t got = ::recvfrom(fds[i].fd, buf, kLineSize - 1, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&from),
                               &fromLen);
      // In any role but the controller no host datagram is taken.
      if (got <= 0 || storedMode() != 1) continue;
      if (!senderAllowed(from)) continue;
      appendRing(buf, static_cast<size_t>(got), &from);
    }
  }
}

void resetAssembly(Assembly& a) {
  a.waitingStart = true;
  a.overflow = false;
  a.delayCount = 0;
}

// Feeds one character into a line: returns true when a carriage return ended
// an acceptable line.
bool assemble(Assembly& a, char c, char* buf, int size, int& head, uint16_t& crc) {
  if (head >= size) {
    // No carriage return within the buffer: this line is not taken.
    head = 0;
    a.overflow = true;
  }
  buf[head++] = c;
  if (c == '\r') return true;
  // With four characters waiting, the oldest enters the CRC and the new one joins the end. For a
  // line ending in 1A2B and a carriage return, the sum stops just before the 1, which is the range
  // computeCrc covers when sending.
  if (a.delayCount == 4) {
    addToCrc(static_cast<uint8_t>(a.delay[0]), &crc);
    std::memmove(a.delay, a.delay + 1, 3);
    a.delay[3] = c;
  } else {
    a.delay[a.delayCount++] = c;
  }
  return false;
}

// The start character goes into the delay too, so it counts in the CRC.
void startLine(Assembly& a, char c, char* buf, int& head, uint16_t& crc) {
  buf[0] = c;
  head = 1;
  crc = 0;
  a.delay[0] = c;
  a.delayCount = 1;
  a.waitingStart = false;
  a.overflow = false;
}

// Checks the assembled host line's length and CRC; parses the header.
bool lineChecks() {
  if (msgLen < kMinFrame) return false;
  msgFromHost = hexToByte(inBuf + 1);
  msgFromContr = hexToByte(inBuf + 3);
  msgDestContr = hexToByte(inBuf + 7);
  msgDestTerm = hexToByte(inBuf + 9);
  msgIdIn = hexToWord(inBuf + 11);
  msgCrcIn = hexToWord(inBuf + msgLen - 5);
  return msgCrcIn == crcAccum;
}

// Passes the host line in inBuf to a terminal and starts the wait for its answer.
// authenticatePassThrough runs before the copy, so what it changes in inBuf goes out; outPosT is
// left where the CRC digits begin.
void startPassThrough() {
  passThroughTimer = 0;
  authenticatePassThrough(msgDestTerm);
  std::memcpy(outBufT, inBuf, static_cast<size_t>(msgLen));
  outPosT = msgLen - 5;
  passThroughToTerminal(msgDestTerm);
  waitAutoId = 0;
  int32_t t = 0;
  bool single = msgDestTerm <= 64;
  switch (msgCommand) {
    case 0x02:
      // The wait grows with the value in the line: 03E8 is 1000, giving 1000 / 10 + 100 = 200.
      // Unlike the other cases this one also waits when the address is above 64.
      t = hexToWord(inBuf + 17) / 10 + 100;
      if (msgDestTerm == 255) waitAutoId = 1;
      break;
    case 0x1E:
      // The digit counts in hundreds: 5 gives 600. An address above 64 gives 0, so no answer is
      // awaited.
      t = single ? hexToNibble(inBuf + 17) * 100 + 100 : 0;
      break;
    default:  // 0x03, 0x04 and every other command
      t = single ? 400 : 0;
      break;
  }
  // The configured answer time extends a wait but must not create one where t is 0.
  if (t != 0) t += upa ? rd16(upa + upaoff::kAnswerTime) : 0;
  passThroughTimer = t;
}

void appendHex(unsigned v, int digits) {
  // Highest digit first: 0x1A with two digits gives 1, then A. Digits that no longer fit are
  // dropped and outPos stays put.
  for (int i = digits - 1; i >= 0; --i) {
    if (outPos >= kLineSize - 7) return;  // room for CRC, CR and NUL
    outBuf[outPos++] = nibbleToHexCh(v >> (4 * i));
  }
}
}  // namespace

std::mutex& ipTableMutex() { return gIpMutex; }

// Reads the 16-byte form written by storeSockAddr: family in bytes 0 and 1, port in 2 and 3 and
// address in 4 to 7, both high byte first. Port 10008 (0x2718) is stored as 27 18.
struct sockaddr_in loadSockAddr(const uint8_t* p) {
  struct sockaddr_in a {};
  a.sin_family = static_cast<sa_family_t>(rd16(p));
  uint16_t port = static_cast<uint16_t>((p[2] << 8) | p[3]);
  uint32_t addr = (static_cast<uint32_t>(p[4]) << 24) | (static_cast<uint32_t>(p[5]) << 16) |
                  (static_cast<uint32_t>(p[6]) << 8) | p[7];
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(addr);
  return a;
}

struct sockaddr_in makeAddr(uint32_t hostOrderAddr, uint16_t port) {
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(hostOrderAddr);
  return a;
}

void storeSockAddr(uint8_t* p, const struct sockaddr_in& a) {
  std::memset(p, 0, 16);
  wr16(p, a.sin_family);
  uint16_t port = ntohs(a.sin_port);
  uint32_t addr = ntohl(a.sin_addr.s_addr);
  p[2] = static_cast<uint8_t>(port >> 8);
  p[3] = static_cast<uint8_t>(port);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(addr >> (24 - 8 * i));
}

// ---- ring ----

bool appendRing(const char* data, size_t length, const struct sockaddr_in* from) {
  std::lock_guard<std::mutex> lock(gRingMutex);
  uint32_t head = circHead.load(std::memory_order_relaxed);
  uint32_t tail = circTail.load(std::memory_order_acquire);
  // One slot stays free, so a full ring is not mistaken for an empty one. With head 2 and tail 5,
  // used is the ring size minus 3.
  size_t used = (head + kCircBufSize - tail) % kCircBufSize;
  // All or nothing: a block that does not fit is dropped whole and counted, so no half line enters
  // the ring.
  if (length > static_cast<size_t>(kCircBufSize - 1) - used) {
    gRingDrops.fetch_add(1);
    return false;
  }
  struct sockaddr_in none {};
  for (size_t i = 0; i < length; ++i) {
    circBuf[head] = data[i];
    ipAddr[head] = from ? *from : none;
    head = (head + 1) % kCircBufSize;
  }
  // Head is published after the characters and senders are written; the acquire load in
  // extractCharacters then sees complete slots.
  circHead.store(head, std::memory_order_release);
  return true;
}

uint32_t ringDropCount() { return gRingDrops.load(); }

// Line feeds are removed and a carriage return is added when the payload has none, since only that
// ends a line. Without a sender address, the reply goes out through MQTT alone.
bool appendBrokerText(const char* payload, size_t length) {
  std::string text;
  text.reserve(length + 1);
  bool hasCr = false;
  for (size_t i = 0; i < length; ++i) {
    if (payload[i] == '\n') continue;
    if (payload[i] == '\r') hasCr = true;
    text += payload[i];
  }
  if (!hasCr) text += '\r';
  return appendRing(text.data(), text.size(), nullptr);
}

// ---- input ----

void resetInBuf() {
  resetAssembly(gHostAsm);
  lineAvailable = false;
  inHead = 0;
}

// Stops at the end of one line and leaves the rest in the ring. While lineAvailable is set it
// takes nothing more, so each line must be released with resetInBuf.
int extractCharacters() {
  uint32_t head = circHead.load(std::memory_order_acquire);
  uint32_t tail = circTail.load(std::memory_order_relaxed);
  while (!lineAvailable && tail != head) {
    uint32_t at = tail;
    char c = circBuf[at];
    tail = (tail + 1) % kCircBufSize;
    circTail.store(tail, std::memory_order_release);
    if (gHostAsm.waitingStart) {
      // Characters outside a line are skipped until a start character; 0x40 begins a request and a
      // percent sign a reply.
      if (c == '@' || c == '%') {
        startLine(gHostAsm, c, inBuf, inHead, crcAccum);
        remoteHostSet = c == '@' && ipAddr[at].sin_family == AF_INET;
        remoteHost = remoteHostSet ? ipAddr[at] : sockaddr_in{};
      }
      continue;
    }
    if (assemble(gHostAsm, c, inBuf, kLineSize, inHead, crcAccum)) {
      if (gHostAsm.overflow) {
        resetInBuf();
        continue;
      }
      lineAvailable = true;
      msgLen = inHead;
      inBuf[msgLen] = 0;
    }
  }
  return lineAvailable ? 1 : 0;
}

// Returns 1 when inBuf holds a new command for this unit, with the header parsed and the reply
// header prepared in outBuf. The line then stays held until sendResponse releases it. In all other
// cases it is already released or answered, and the result is 0.
int checkComms() {
  extractCharacters();
  if (!lineAvailable) {
    msDelay(1);
    return 0;
  }
  if (!lineChecks()) {
    resetInBuf();
    return 0;
  }
  globalAddress = 0;
  // Replies are only taken by the request exchange; sources above 248 have no
  // repeat or IP entry and are not answered.
  if (inBuf[0] != '@' || msgFromContr > 248) {
    resetInBuf();
    return 0;
  }
  msgCommand = hexToByte(inBuf + 15);
  inPos = 17;
  // Kept apart from remoteHost, which sendMessage overwrites when it reads further lines while
  // this command is still being worked on.
  gLineRemote = remoteHost;
  gLineRemoteSet = remoteHostSet;
  uint8_t own = unitAddress();
  if (msgDestTerm != 0) {
    // Lines for a terminal are forwarded only when they name this unit; a broadcast to all units
    // is not.
    if (msgDestContr != 255 && msgDestContr == own) startPassThrough();
    resetInBuf();
    return 0;
  }
  if (msgDestContr != 255 && msgDestContr != own) {
    resetInBuf();
    return 0;
  }
  RepeatEntry& r = contr[msgFromContr];
  r.acceptedId = msgIdIn;
  r.acceptedCrc = msgCrcIn;
  outBuf[0] = '%';
  // Echoes addresses and message id, by which the asking unit recognises its reply.
  std::memcpy(outBuf + 1, inBuf + 1, 14);
  outPos = 17;
  msgDestHost = msgFromHost;
  globalAddress = msgDestContr == 255 ? 1 : 0;
  // Bit 0 is set by initialiseComms and survives here until a reply has carried it; the other bits
  // start clear for each command.
  unitStatus &= 0x01;
  // A repeat has the id and CRC of the last command answered for this source. It is answered again
  // without being run again. Id 0 switches this check off.
  if (msgIdIn != 0 && !gPrevUnansweredBroadcast && msgIdIn == r.answeredId && msgCrcIn == r.answeredCrc) {
    unitStatus |= 0x10;
    const char* cr = msgFromContr == 0 ? static_cast<const char*>(std::memchr(outBufTmp, '\r', kLineSize)) : nullptr;
    if (cr && cr - outBufTmp >= 21) {
      size_t n = static_cast<size_t>(cr - outBufTmp);
      std::memcpy(outBuf, outBufTmp, n);
      // Cuts off the stored CRC, because transmitResponse writes a new status and sums again. The
      // shortest stored reply has its carriage return at 21, so the text ends at 17, right after
      // the header.
      outBuf[n - 4] = 0;
    } else {
      int cut = msgLen - 5;
      if (cut > kLineSize - 7) cut = kLineSize - 7;
      outBuf[cut < 17 ? 17 : cut] = 0;
    }
    noResponse = 0;
    sendResponse();
    return 0;
  }
  noResponse = 0;
  hostCommsTimer = 60;
  return 1;
}

// ---- replies ----

void sendResponse() {
  // Released first, so the next line can be read even when no reply is sent.
  resetInBuf();
  if (noResponse) {
    gPrevUnansweredBroadcast = globalAddress != 0;
    return;
  }
  gPrevUnansweredBroadcast = false;
  transmitResponse();
}

// Completes and sends the reply in outBuf. The text must end with a NUL, as that is how its end is
// found from position 17 on. Recording the id and CRC here makes the next identical command a
// repeat.
void transmitResponse() {
  uint8_t host = msgFromHost, source = msgFromContr;
  if (source <= 248) {
    contr[source].answeredId = msgIdIn;
    contr[source].answeredCrc = msgCrcIn;
  }
  int end = 17;
  while (end < kLineSize - 7 && outBuf[end] != 0) ++end;
  // The status must be in place before the CRC is computed over it.
  byteToHex(outBuf + 15, unitStatus);
  unitStatus = 0;
  uint16_t crc = computeCrc(reinterpret_cast<const uint8_t*>(outBuf), static_cast<size_t>(end));
  wordToHex(outBuf + end, crc);
  outBuf[end + 4] = '\r';
  outBuf[end + 5] = 0;
  size_t length = static_cast<size_t>(end) + 6;
  if (host != 0 && source == 0) std::memcpy(outBufTmp, outBuf, length);
  if (gLineRemoteSet && source <= 248 && tIP) {
    std::lock_guard<std::mutex> lock(gIpMutex);
    struct sockaddr_in to = gLineRemote;
    // The reply goes to the address the line came from, but to the port configured for the source
    // entry; host 0xF0 gets it at the port it sent from.
    if (host != 0xF0) to.sin_port = htons(ipPort(source));
    udpSend(ipSocket(source), &to, outBuf, length);
  }
  // The MQTT text leaves out the closing NUL, which the datagram includes.
  sendMessageMqtt(topicFrom, std::string(outBuf, length - 1));
}

void outNibbleToHex(unsigned v) { appendHex(v, 1); }
void outByteToHex(unsigned v) { appendHex(v, 2); }
void outWordToHex(unsigned v) { appendHex(v, 4); }
void outLongToHex(uint32_t v) { appendHex(v, 8); }

// Starts a request in outBuf, replacing what is there. A command word of 0xC79D is written as C7
// and 9D, so the data begin at 19 instead of 17, before any authentication field.
void insertHeader(uint8_t destination, uint16_t command) {
  outBuf[0] = '@';
  outPos = 1;
  outByteToHex(0);
  outByteToHex(unitAddress());
  outByteToHex(0);
  outByteToHex(destination);
  outByteToHex(0);
  outWordToHex(msgId);
  if ((command >> 8) == 0xC7) {
    outByteToHex(0xC7);
    outByteToHex(command & 0xFF);
  } else {
    outByteToHex(command & 0xFF);
  }
  insertAuthentication(destination, command);
  // The id wraps from 0xFFFF to 1 and skips 0, which checkComms does not test for repeats.
  msgId = msgId == 0xFFFF ? 1 : static_cast<uint16_t>(msgId + 1);
}

// Sends the request in outBuf up to retries + 1 times and returns 0 once its reply has arrived,
// else 1. A broadcast goes to every other resolved entry and awaits no reply.
int sendMessage(int wait, int retries) {
  if (outPos < 17 || outPos > kLineSize - 7) return 1;
  uint16_t requestId = hexToWord(outBuf + 11);
  uint8_t destination = hexToByte(outBuf + 7);
  uint8_t own = unitAddress();
  // Host requests that arrive meanwhile go back to the ring after the exchange.
  std::vector<std::pair<std::string, std::pair<bool, struct sockaddr_in>>> requeue;
  // The command being answered keeps its header; the reply's data stay in inBuf.
  const uint8_t savedHost = msgFromHost, savedSource = msgFromContr, savedDest = msgDestContr,
                savedTerm = msgDestTerm;
  const uint16_t savedId = msgIdIn, savedCrc = msgCrcIn;
  int result = 1;
  for (int attempt = 0; attempt <= retries && result != 0; ++attempt) {
    uint16_t crc = computeCrc(reinterpret_cast<const uint8_t*>(outBuf), static_cast<size_t>(outPos));
    wordToHex(outBuf + outPos, crc);
    outBuf[outPos + 4] = '\r';
    size_t length = static_cast<size_t>(outPos) + 5;
    resetInBuf();
    bool sent = false;
    if (tIP) {
      std::lock_guard<std::mutex> lock(gIpMutex);
      int s = ipSocket(0);
      if (destination == 255) {
        for (int e = 1; e < kEntries; ++e) {
          if (e == own || ipResolved(e) == 0) continue;
          struct sockaddr_in a = loadSockAddr(ipRec(e) + ipoff::kSockAddr);
          udpSend(s, &a, outBuf, length);
        }
      } else if (destination <= 248) {
        struct sockaddr_in a = loadSockAddr(ipRec(destination) + ipoff::kSockAddr);
        sent = udpSend(s, &a, outBuf, length) == 1;
      }
    }
    timerA = (wait != 0 && destination != 255 && sent) ? wait : 0;
    // The tick ends the wait; the steady clock only guards against a tick that
    // does not run.
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait * 10 * 2 + 2000);
    while (timerA > 0 && std::chrono::steady_clock::now() < limit) {
      if (!extractCharacters()) {
        usDelay(1);
        continue;
      }
      if (inBuf[0] == '@') {
        requeue.push_back({std::string(inBuf, static_cast<size_t>(msgLen)), {remoteHostSet, remoteHost}});
      } else if (lineChecks() && inBuf[0] == '%' && (msgFromContr == own || msgFromContr == 255) &&
                 msgIdIn == requestId) {
        resetInBuf();
        result = 0;
        break;
      }
      resetInBuf();
    }
  }
  // Put back only now, since during the wait extractCharacters would keep reading the same lines
  // again. Lines without a sender go back without one.
  for (auto& r : requeue) appendRing(r.first.data(), r.first.size(), r.second.first ? &r.second.second : nullptr);
  msgFromHost = savedHost;
  msgFromContr = savedSource;
  msgDestContr = savedDest;
  msgDestTerm = savedTerm;
  msgIdIn = savedId;
  msgCrcIn = savedCrc;
  return result;
}

// ---- name resolution and statistics ----

uint32_t hostToIp(const char* name) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 0;
  uint32_t a = ntohl(reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return a;
}

// Does not wait for buffer space; returns 0 for a closed socket or a failed send.
int udpSend(int socket, const struct sockaddr_in* address, const char* data, size_t length) {
  if (socket < 0) return 0;
  ssize_t n = ::sendto(socket, data, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const struct sockaddr*>(address), sizeof *address);
  return n > 0 ? 1 : 0;
}

void checkDNS() {
  if (checkDnsTimer > 0 || !tIP) return;
  bool isIp = gDnsIndex < kEntries;
  // Index 249 is terminal 1 and 312 is terminal 64. One name is handled per call, and the timer
  // pauses the work after a full round.
  int e = isIp ? gDnsIndex : gDnsIndex - (kEntries - 1);
  uint8_t* rec = isIp ? ipRec(e) : termRec(e);
  std::string name = isIp ? recordName(rec + ipoff::kName, ipoff::kNameLen)
                          : recordName(rec + termoff::kName, termoff::kNameLen);
  int resolvedOff = isIp ? ipoff::kResolved : termoff::kResolved;
  // The look-up may block: it runs without the lock.
  uint32_t addr = name.empty() ? 0 : hostToIp(name.c_str());
  {
    std::lock_guard<std::mutex> lock(gIpMutex);
    uint32_t current = rd32(rec + resolvedOff);
    if (name.empty()) {
      wr32(rec + resolvedOff, 0);
    } else if (addr == 0) {
      if (!gDnsReported[gDnsIndex])
        std::fprintf(stderr, isIp ? "Cannot resolve Cont LA=%02X, Host=%s\n" : "Cannot resolve Term LA=%02X, Host=%s\n",
                     e, name.c_str());
      gDnsReported[gDnsIndex] = true;
      // Storing 0 makes the next successful look-up count as a change, so the address is written
      // again and the socket reopened.
      wr32(rec + resolvedOff, 0);
    } else {
      gDnsReported[gDnsIndex] = false;
      if (addr != current) {
        wr32(rec + resolvedOff, addr);
        uint16_t port = rd16(rec + (isIp ? ipoff::kPort : termoff::kPort));
        storeSockAddr(rec + (isIp ? ipoff::kSockAddr : termoff::kSockAddr), makeAddr(addr, port));
        if (isIp) setIpChanged(e, true);
      }
    }
  }
  if (++gDnsIndex > kEntries - 1 + kTerminals) {
    gDnsIndex = 1;
    checkDnsTimer = 60;
  }
}

void checkCommsStats() {
  if (!tCNTR || !tTERM) return;
  uint16_t interval = rd16(tCNTR + 4);
  if (interval == 0 || commsStatsTimer > 0) return;
  int t = gStatsTerm;
  TermLink& link = term[t];
  if (termRec(t)[termoff::kType] == 1 && link.pollCount != 0) {
    int64_t average = link.responseTimeTotal / link.pollCount;
    int64_t last = link.lastAverage;
    // Reacts when the average has moved by more than a quarter: after 40, the values 30 to 50 are
    // quiet and 51 is not. An average of 5 or less is remembered without an event.
    if (average < last - last / 4 || average > last + last / 4) {
      link.lastAverage = static_cast<int32_t>(average);
      if (average > 5) {
        uint8_t info[kInfoSize] = {0};
        wr16(info + 48, static_cast<uint16_t>(average));
        info[50] = static_cast<uint8_t>(link.pollErrors & 0xFF);
        raiseEvent(static_cast<uint8_t>(t), 800, 1, info);
      }
    }
    link.responseTimeTotal = 0;
    link.pollCount = 0;
    link.pollErrors = 0;
  }
  if (++gStatsTerm > kTerminals) {
    gStatsTerm = 1;
    commsStatsTimer = interval * 60;
  }
}

// ---- terminal lines ----

void resetInBufT() {
  resetAssembly(gTermAsm);
  lineAvailableT = false;
  inHeadT = 0;
}

// Terminal counterpart of extractCharacters, with the same assembly but no sender; the line is
// held until resetInBufT.
int extractCharactersT() {
  uint32_t head = circHeadT.load(std::memory_order_acquire);
  uint32_t tail = __atomic_load_n(&circTailT, __ATOMIC_RELAXED);
  while (!lineAvailableT && tail != head) {
    char c = circBufT[tail];
    tail = (tail + 1) % kCircBufTSize;
    __atomic_store_n(&circTailT, tail, __ATOMIC_RELEASE);
    if (gTermAsm.waitingStart) {
      if (c == '@' || c == '%') startLine(gTermAsm, c, inBufT, inHeadT, crcAccumT);
      continue;
    }
    if (assemble(gTermAsm, c, inBufT, kLineSizeT, inHeadT, crcAccumT)) {
      if (gTermAsm.overflow) {
        resetInBufT();
        continue;
      }
      lineAvailableT = true;
      msgLenT = inHeadT;
      inBufT[msgLenT] = 0;
    }
  }
  return lineAvailableT ? 1 : 0;
}

// ---- start and stop ----

void initialiseComms() {
  commsStatsTimer = 60;
  checkDnsTimer = 2;
  hostCommsTimer = 60;
  passThroughTimer = 0;
  fallbackTimer = 10;
  fallbackMode = 0;
  {
    std::lock_guard<std::mutex> lock(gRingMutex);
    circHead = 0;
    circTail = 0;
  }
  resetInBuf();
  globalAddress = 0;
  msgLen = 0;
  unitStatus = 0x01;
  msgId = 0;
  noResponse = 0;
  gPrevUnansweredBroadcast = false;
  std::memset(contr, 0, sizeof contr);
  std::memset(outBufTmp, 0, sizeof outBufTmp);
  std::memset(gDnsReported, 0, sizeof gDnsReported);
  gDnsIndex = 1;
  gStatsTerm = 1;
  resetTerminalLink();
  resetInBufT();
  if (tIP && tTERM) {
    std::lock_guard<std::mutex> lock(gIpMutex);
    struct sockaddr_in zero = makeAddr(0, 0);
    // Entry 0 is left out because checkDNS begins at 1 and would not resolve it again.
    for (int e = 1; e < kEntries; ++e) {
      storeSockAddr(ipRec(e) + ipoff::kSockAddr, zero);
      wr32(ipRec(e) + ipoff::kResolved, 0);
    }
    for (int t = 1; t <= kTerminals; ++t) {
      storeSockAddr(termRec(t) + termoff::kSockAddr, zero);
      wr32(termRec(t) + termoff::kResolved, 0);
    }
  }
  term[0].listenPort = static_cast<uint16_t>(platform::fixedPort(conf.termPort == 0 ? 10008 : conf.termPort));
  if (tIP && !gRxRunning) {
    {
      // Every entry closed and marked changed before the thread's first look.
      std::lock_guard<std::mutex> lock(gIpMutex);
      for (int e = 0; e < kEntries; ++e) {
        setIpChanged(e, true);
        // Socket numbers already in the table must go before the thread starts, or closeEntry
        // would close descriptors this run did not open.
        setIpSocket(e, -1);
      }
    }
    gRxStop = false;
    AlarmBlockedScope noAlarm;
    gRxThread = std::thread(cntrCommsRx);
    gRxRunning = true;
  }
  startTerminalReceiver();
}

void shutdownComms() {
  stopTerminalReceiver();
  if (gRxRunning) {
    gRxStop = true;
    // The thread may still sit in its poll, so this can take about half a second.
    gRxThread.join();
    gRxRunning = false;
    std::lock_guard<std::mutex> lock(gIpMutex);
    for (int e = 0; e < kEntries; ++e) closeEntry(e);
  }
}

}  // namespace brevane
