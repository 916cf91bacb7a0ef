// The terminal link. The receive thread only fills the ring (and the poll
// timers of attention datagrams); every exchange, the scheduler and the line
// assembly run on the main loop, so at most one exchange is open at a time.
#include "brevane/xmPoll.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "brevane/bytes.h"
#include "brevane/settings.h"
#include "brevane/xmAction.h"
#include "brevane/xmAux.h"
#include "brevane/xmCmd.h"
#include "brevane/xmComms.h"
#include "brevane/xmInput.h"
#include "brevane/xmOffline.h"
#include "brevane/xmRtc.h"
#include "brevane/xmTables.h"
#include "brevane/xmTermCmd.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "brevane/xmValid.h"

namespace brevane {

// Entry 0 stands for the unit itself and also carries the listening port, address and socket;
// entries 1 to kTerminals belong to the terminals.
TermLink term[kTerminals + 1];
// One slot of the ring stays free, so that equal head and tail mean empty; it holds at most
// kCircBufTSize - 1 characters.
char circBufT[kCircBufTSize];
std::atomic<uint32_t> circHeadT{0};
uint32_t circTailT = 0;
char outBufT[kOutBufTSize];
int outPosT = 0;
// Runs from 1 to 0xFFFF and then back to 1; insertHeaderT skips 0.
uint16_t msgIdT = 1;
uint8_t unitStatusT = 0;
// One byte for each input record: readInputStatus puts the input's state in bit 0 and keeps bit 7
// as it was.
uint8_t idCurrentState[512];
OfflineStamp offline;

namespace {
// Serialises the writers of the ring's head, which are appendTerminalRing and resetTerminalLink.
// Moving the tail in discardInputT does without it and relies on acquire and release ordering.
std::mutex gRingTMutex;

// Receive thread.
std::thread gRxT;
std::atomic<bool> gRxTRunning{false};
std::atomic<bool> gRxTStop{false};
int gWakeFd = -1;

// End of the payload of the last reply (before a trailing authentication
// field and the CRC).
int gReplyEndT = 0;

// Scheduler positions.
bool gOnlineNext = true;
// Last terminal polled in the online half of the schedule; 0 starts the next round at terminal 1.
int gOnlineLast = 0;
int gOfflinePos = 0;

constexpr int kValidationOptions = 27;
constexpr int kHardwareType = 9;
constexpr int kInputRecords = 512;
constexpr int kOutputRecords = 512;

// Checks only that the table is loaded; the caller keeps the number within the table.
const uint8_t* termRecord(uint8_t a) { return tTERM ? record(T_TERM, a) : nullptr; }
bool active(uint8_t a) {
  const uint8_t* r = termRecord(a);
  return r && r[termoff::kType] == 1;
}
uint8_t hardwareType(uint8_t a) {
  const uint8_t* r = termRecord(a);
  return r ? r[kHardwareType] : 0;
}
bool usesOfflineValidation(uint8_t a) {
  const uint8_t* r = termRecord(a);
  return r && (r[kValidationOptions] & 0x02);
}
uint16_t pollInterval() { return tCNTR ? rd16(tCNTR + 2) : 0; }
int extraDelay() { return upa ? rd16(upa + upaoff::kAnswerTime) : 0; }

bool termAuth(uint8_t number) { return seedSet && authenticateMask.test(number) && authType(number) != 0; }

struct sockaddr_in terminalAddress(uint8_t a) {
  std::lock_guard<std::mutex> lock(ipTableMutex());
  return loadSockAddr(record(T_TERM, a) + termoff::kSockAddr);
}
bool hasAddress(const struct sockaddr_in& s) { return s.sin_family == AF_INET && s.sin_port != 0 && s.sin_addr.s_addr != 0; }
bool sameEndpoint(const struct sockaddr_in& a, const struct sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The endpoint a host command's terminal search talks to (address << 16 |
// port, network order; 0: none).
std::atomic<uint64_t> gSearchPeer{0};
// Packing 32 address bits and 16 port bits into one value lets the main loop swap the peer
// atomically, so the receive thread can't pair an old address with a new port. For example, s_addr
// 0x11223344 and sin_port 0x5566 give 0x112233445566.
uint64_t packPeer(const struct sockaddr_in& a) {
  return (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

// A datagram is taken only from the resolved address and port of a terminal
// (or of the terminal a search has resolved); attention datagrams only from
// the terminal they name.
bool fromTerminal(const struct sockaddr_in& from, int only) {
  if (only == 0 && gSearchPeer.load() != 0 && gSearchPeer.load() == packPeer(from)) return true;
  if (!tTERM) return false;
  std::lock_guard<std::mutex> lock(ipTableMutex());
  for (int a = 1; a <= kTerminals; ++a) {
    if (only != 0 && a != only) continue;
    struct sockaddr_in t = loadSockAddr(record(T_TERM, static_cast<size_t>(a)) + termoff::kSockAddr);
    if (hasAddress(t) && sameEndpoint(t, from)) return true;
  }
  return false;
}

void writeErr(const char* text) { std::fputs(text, stderr); }

void termCommsRx() {
  // A failure is retried every 1 ms, but said once until it changes or the socket opens: a
  // port held by another process must not fill the log and a core.
  std::string lastFailure;
  auto failed = [&lastFailure](const std::string& text) {
    if (text != lastFailure) writeErr(text.c_str());
    lastFailure = text;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  while (!gRxTStop) {
    // The exchange publishes -1 before the old socket is closed, so transmitT, which sends through
    // this same socket, doesn't pick up a descriptor that is already closed.
    int old = term[0].listenSocket.exchange(-1);
    if (old >= 0) ::close(old);
    struct sockaddr_in& la = term[0].listenAddress;
    la = sockaddr_in{};
    la.sin_family = AF_INET;
    la.sin_port = htons(term[0].listenPort);
    // Text that isn't an IPv4 address falls back to loopback, where only senders on this machine
    // are heard.
    if (inet_pton(AF_INET, settings().terminalBindAddress.c_str(), &la.sin_addr) != 1)
      la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 0 would make the system choose a port that no terminal knows. The port is read
    // again in each round, so a later setting takes effect.
    if (term[0].listenPort == 0) {
      failed("termToContPort may not be zero\n");
      continue;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      failed(std::string("unable to open terminal listening socket: ") + std::strerror(errno) + "\n");
      continue;
    }
    if (::bind(s, reinterpret_cast<struct sockaddr*>(&la), sizeof la) != 0) {
      // The text is built before the close, because close may change errno.
      const std::string text = std::string("unable to bind terminal listening socket: ") + std::strerror(errno) + "\n";
      ::close(s);
      failed(text);
      continue;
    }
    // Forgetting the last failure lets the same one be reported again if it returns after a
    // successful opening.
    lastFailure.clear();
    std::fprintf(stderr, "Opened terminal listening socket on port: %d\n", term[0].listenPort);
    term[0].listenSocket = s;
    while (!gRxTStop) {
      // The second descriptor only ends the wait early on a stop. It is not read here, because the
      // loop condition already ends the thread.
      struct pollfd p[2] = {{s, POLLIN, 0}, {gWakeFd, POLLIN, 0}};
      int n = ::poll(p, 2, 500);
      if (n < 0) {
        if (errno != EINTR) std::fprintf(stderr, "error: termCommsRx poll failed: %s\n", std::strerror(errno));
        continue;
      }
      if (n == 0 || !(p[0].revents & POLLIN)) continue;
      char buf[kOutBufTSize - 1];
      struct sockaddr_in from {};
      socklen_t len = sizeof from;
      ssize_t got = ::recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&from), &len);
      if (got <= 0) continue;
      // Outside the controller role the datagram has still been received, which keeps the socket's
      // queue from filling with stale messages.
      if (!controllerRole()) continue;
      // At most 21 bytes is an attention datagram. Its second byte is the terminal number plus
      // 0x40, so 0x43 names terminal 3. The text doesn't enter the ring; it only shortens that
      // terminal's poll timer, which pollTerminal waits on.
      if (got <= 21) {
        if (got < 2) continue;
        int a = static_cast<uint8_t>(buf[1]) - 0x40;
        if (a >= 1 && a <= kTerminals && fromTerminal(from, a)) term[a].pollTimer = 1;
        continue;
      }
      if (!fromTerminal(from, 0)) continue;
      appendTerminalRing(buf, static_cast<size_t>(got));
    }
  }
  int old = term[0].listenSocket.exchange(-1);
  if (old >= 0) ::close(old);
}

// Moves the tail up to the head and drops the partly assembled line, so a late answer to an
// earlier frame isn't taken for the reply to the next one. The release store pairs with the
// acquire load in appendTerminalRing.
void discardInputT() {
  __atomic_store_n(&circTailT, circHeadT.load(std::memory_order_acquire), __ATOMIC_RELEASE);
  resetInBufT();
}

// Sends the finished frame of length bytes: to one address, or to every
// terminal with an address for destination 255. True when something left.
bool transmitT(const struct sockaddr_in* to, uint8_t destination, uint8_t command, size_t length) {
  int s = term[0].listenSocket.load();
  if (to) return udpSend(s, to, outBufT, length) == 1;
  if (destination == 255) {
    // Command 0x36 is not sent to all terminals at once; it needs a single destination.
    if (command == 0x36) return false;
    bool any = false;
    for (int a = 1; a <= kTerminals; ++a) {
      struct sockaddr_in t = terminalAddress(static_cast<uint8_t>(a));
      if (hasAddress(t) && udpSend(s, &t, outBufT, length) == 1) any = true;
    }
    return any;
  }
  if (destination < 1 || destination > kTerminals || !tTERM || !isIpTerm(destination)) return false;
  struct sockaddr_in t = terminalAddress(destination);
  return hasAddress(t) && udpSend(s, &t, outBufT, length) == 1;
}

// Hands a terminal's reply to a host pass-through on to the host unchanged.
void relayPassThrough() {
  uint8_t terminal = hexToByte(inBufT + 9);
  // The request is still in outBufT, as passThroughToTerminal left it, and its command stands at
  // character 15. A buffer that holds no frame gives command 0.
  uint8_t command = outBufT[0] == '@' ? hexToByte(outBufT + 15) : 0;
  char line[kLineSizeT + 1];
  std::memcpy(line, inBufT, static_cast<size_t>(msgLenT));
  extractChallengeT(terminal, command, line, msgLenT);
  int n = msgLenT - 5;
  std::memcpy(outBuf, line, static_cast<size_t>(n));
  outBuf[n] = 0;
  unitStatus = unitStatusT;
  // transmitResponse works from the host link's globals. They are switched to the values in the
  // relayed line and put back afterwards, so a host message being handled keeps its own sender,
  // number and CRC.
  const uint8_t savedHost = msgFromHost, savedContr = msgFromContr;
  const uint16_t savedId = msgIdIn, savedCrc = msgCrcIn;
  msgFromHost = hexToByte(line + 1);
  msgFromContr = hexToByte(line + 3);
  msgIdIn = hexToWord(line + 11);
  msgCrcIn = hexToWord(line + msgLenT - 5);
  // The relay is no answer of this unit: the repeat table stays as it was.
  RepeatEntry saved{};
  if (msgFromContr < kControllers) saved = contr[msgFromContr];
  resetInBuf();
  transmitResponse();
  if (msgFromContr < kControllers) contr[msgFromContr] = saved;
  msgFromHost = savedHost;
  msgFromContr = savedContr;
  msgIdIn = savedId;
  msgCrcIn = savedCrc;
  // Ending the timer releases the terminal link: sendMessageT and pollTerminals do nothing while
  // it runs. With waitAutoId set it stays open for further replies.
  if (!waitAutoId) passThroughTimer = 0;
}

enum class Line { NotReply, Controller, PassThrough };

// The reply check of one completed line, for frames of command `command`.
Line checkReplyLine(uint8_t command) {
  // A reply begins with '%' and ends with four CRC digits and a CR, hence the CRC at msgLenT - 5.
  // It is compared with the CRC accumulated while the line was assembled.
  if (msgLenT < kMinFrame || inBufT[0] != '%' || hexToWord(inBufT + msgLenT - 5) != crcAccumT) return Line::NotReply;
  uint8_t host = hexToByte(inBufT + 1), controller = hexToByte(inBufT + 3);
  unitStatusT = hexToByte(inBufT + 15);
  // insertHeaderT writes host 00 into the unit's own frames, so a reply with host 0 is for the
  // controller. Other addresses mean the answer to a host's pass-through.
  if (host == 0 && controller <= 248) {
    uint8_t terminal = hexToByte(inBufT + 9);
    bool field = termAuth(command);
    // Payload starts at character 17. Authentication kind 2 puts 12 characters before it, so it
    // starts at 29; kind 1 puts them behind it. For example, a 40-character reply of kind 1 ends
    // its payload at 40 - 5 - 12 = 23, which leaves 3 bytes.
    inPosT = field && authType(command) == 2 ? 29 : 17;
    gReplyEndT = msgLenT - 5 - (field && authType(command) == 1 ? 12 : 0);
    if (gReplyEndT < inPosT) gReplyEndT = inPosT;
    // Bit 0x08 lies within the mask 0xCE of waitReplyT, so a reply that fails authentication ends
    // the exchange as an error status.
    if (!extractAuthenticationT(terminal, command)) unitStatusT |= 0x08;
    return Line::Controller;
  }
  relayPassThrough();
  return Line::PassThrough;
}

// Waits `wait` ticks for a reply to the controller with message id `id`:
// -1 time-out, 0 valid, 1 error status.
int waitReplyT(uint16_t id, uint8_t command, int wait) {
  timerA = wait;
  // The tick ends the wait; the steady clock only guards a tick that stops.
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait * 20 + 20);
  // With a wait of 17 the clock limit is 17 * 20 + 20 = 360 ms. A wait of 0 skips the loop and
  // gives the time-out result at once.
  while (timerA > 0 && std::chrono::steady_clock::now() < limit) {
    if (!extractCharactersT()) {
      usDelay(1);
      continue;
    }
    // The mask 0xCE leaves out 0x01, 0x10 and 0x20: such replies count as valid, and pollTerminal
    // judges those bits itself. A line with another message id is dropped and the wait goes on
    // with the time left.
    if (checkReplyLine(command) == Line::Controller && hexToWord(inBufT + 11) == id)
      return (unitStatusT & 0xCE) ? 1 : 0;
    resetInBufT();
  }
  return -1;
}

// One exchange of the frame in outBufT; `to` null sends by the destination.
int exchangeT(const struct sockaddr_in* to, int timeout, int retries) {
  // 17 characters are the bare header. The upper limit keeps room for the four CRC digits and the
  // CR, which are written behind outPosT without moving it.
  if (outPosT < 17 || outPosT > kOutBufTSize - 6) return 1;
  uint16_t crc = computeCrc(reinterpret_cast<const uint8_t*>(outBufT), static_cast<size_t>(outPosT));
  wordToHex(outBufT + outPosT, crc);
  outBufT[outPosT + 4] = '\r';
  const size_t length = static_cast<size_t>(outPosT) + 5;
  const uint8_t destination = hexToByte(outBufT + 9);
  const uint16_t id = hexToWord(outBufT + 11);
  const uint8_t command = hexToByte(outBufT + 15);
  const bool poll = command == 0x16 && to == nullptr && destination >= 1 && destination <= kTerminals;
  for (int attempt = 0; attempt <= retries; ++attempt) {
    // Each attempt starts with empty input. The repeated frame keeps its message id, so an answer
    // to either attempt would match.
    discardInputT();
    bool sent = transmitT(to, destination, command, length);
    // Without a time-out, or when nothing could be sent, the wait is 0 and the attempt counts as
    // unanswered. Messages sent with (0, 0) therefore return 1, and their callers ignore it.
    int wait = (timeout != 0 && sent) ? timeout + extraDelay() : 0;
    int result = waitReplyT(id, command, wait);
    int spent = wait - timerA.load();
    // The statistics cover normal polls only, counted for each attempt. Status 0x10 counts as an
    // error even in a valid reply.
    if (poll) {
      TermLink& t = term[destination];
      t.pollCount += 1;
      t.responseTimeTotal += spent < 0 ? 0 : spent;
      if (result != 0 || (unitStatusT & 0x10)) t.pollErrors = static_cast<uint16_t>(t.pollErrors + 1);
    }
    if (result == 0) return 0;  // the reply stays in inBufT for its payload
    // An error status is an answer, so the frame is not repeated; only silence uses up the
    // retries.
    if (result == 1) {
      resetInBufT();
      return 1;
    }
  }
  resetInBufT();
  return 1;
}

// Writes the most significant digit first. When the buffer reaches kOutBufTSize - 6, further
// digits are dropped.
void appendHexT(unsigned v, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    if (outPosT >= kOutBufTSize - 6) return;  // room for CRC and CR
    outBufT[outPosT++] = nibbleToHexCh(v >> (4 * i));
  }
}

// Event 138 is raised only on the step from level 0, so a terminal that stays silent is reported
// once. The level rises to 5 at most and sets the delay that due() applies. A poll that times out
// twice adds 3 to pollErrors: one for each attempt in exchangeT and one here.
void failedPoll(uint8_t c) {
  TermLink& t = term[c];
  t.pollErrors = static_cast<uint16_t>(t.pollErrors + 1);
  if (t.offlineLevel == 0 && t.reportLoss) raiseEvent(c, 138, 1, nullptr);
  t.lastFailTime = longSeconds;
  if (t.offlineLevel < 5) ++t.offlineLevel;
}

void pollTerminal(uint8_t c) {
  // Clears the stamp of the previous transaction, so that it doesn't carry over to what happens
  // during this poll.
  offline.code = 0;
  TermLink& t = term[c];
  if (isIpTerm(c) && t.pollTimer > 0) return;
  // Set before the exchange, so a failed poll also waits out the interval. An attention datagram
  // can cut it short.
  t.pollTimer = pollInterval() + 5;
  insertHeaderT(c, 0x16);
  int r = sendMessageT(17, 1);
  // Result 2 means a pass-through holds the link and nothing was sent, which says nothing about
  // the terminal.
  if (r == 2) return;
  if (r != 0) {
    failedPoll(c);
    return;
  }
  // Kept in a local because the exchanges of initialiseTerminal below overwrite unitStatusT.
  const uint8_t status = unitStatusT;
  // The terminal did answer, so the level goes back to 0 first. failedPoll then reports the loss
  // anew and leaves level 1, which means another try after 5 seconds.
  if (status & 0x30) {
    t.offlineLevel = 0;
    failedPoll(c);
    return;
  }
  TerminalTransaction tr;
  bool have = false;
  uint8_t count = 0;
  // The transaction is read out now, because initialiseTerminal reuses the reply buffer, but it is
  // processed last, when the terminal has been set up again.
  if (replyByteT(&count) && count != 0) have = getTerminalTransaction(&tr, inBufT, gReplyEndT, &inPosT);
  resetInBufT();
  if (status & 0x01) {
    setTerminalTime = 1;
    raiseEvent(c, 141, 1, nullptr);
  }
  // Status bit 0x01 or a return from offline means the terminal may hold outdated settings, so
  // they are all sent again. Code 26 is above 25 and marks every offline table.
  if ((status & 0x01) || t.offlineLevel != 0) {
    if (usesOfflineValidation(c)) {
      allApbNeutral();
      flagOfflineUpdate(c, 26);
    }
    initialiseTerminal(c);
    // This tests the status left by the last exchange of initialiseTerminal, not the poll's own.
    // The level must still be the old one here: clearing it earlier would suppress event 808 and
    // let the seed check run inside initialiseTerminal.
    if (!(unitStatusT & 0x01) && t.offlineLevel != 0) raiseEvent(c, 808, 1, nullptr);
  }
  t.offlineLevel = 0;
  if (have) {
    tr.injected = 0;
    processTerminalTransaction(c, tr);
  }
}

void serveLocalQueue() {
  offline.code = 0;
  if (transCount == 0) return;
  // The entry is copied before decrementTransBuffer gives up its slot. Terminal 0 stands for the
  // unit itself.
  TerminalTransaction tr = transactionFromBytes(transBuf[transTail]);
  decrementTransBuffer();
  tr.injected = 0;
  processTerminalTransaction(0, tr);
}

// Levels 1 to 3 wait 5 seconds, level 4 waits 30 and level 5 waits 120. Level 0 is polled by the
// online half, and level 6 marks an inactive terminal; neither is due here.
bool due(uint8_t a, int64_t now) {
  const TermLink& t = term[a];
  int64_t since = now - t.lastFailTime;
  switch (t.offlineLevel) {
    case 1:
    case 2:
    case 3:
      return since >= 5;
    case 4:
      return since >= 30;
    case 5:
      return since >= 120;
    default:
      return false;
  }
}

void injectedTransaction() {
  if (!injectTrans) return;
  // Cleared before the checks, so that an unusable text is dropped instead of being tried on every
  // pass.
  injectTrans = 0;
  int end = msgLenTmp - 5;
  if (end > static_cast<int>(sizeof inBufTmp)) end = sizeof inBufTmp;
  int pos = inPosTmp;
  if (end - pos < 4) return;
  uint8_t address = hexToByte(inBufTmp, &pos);
  uint8_t count = hexToByte(inBufTmp, &pos);
  if (count == 0) return;
  TerminalTransaction tr;
  if (!getTerminalTransaction(&tr, inBufTmp, end, &pos)) return;
  tr.injected = 1;
  processTerminalTransaction(address, tr);
}

// Bounds-checked reading of hexadecimal transaction text.
struct HexReader {
  const char* text;
  int end;
  int* pos;
  bool ok = true;
  uint64_t digits(int n) {
    // The first read past the end clears ok, and every later read then returns 0 without moving
    // the position. The parser can therefore read on without checks and test ok once at the end.
    if (!ok || *pos < 0 || static_cast<int64_t>(*pos) + n > end) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 4) | hexChToNibble(text[(*pos)++]);
    return v;
  }
  uint8_t byte() { return static_cast<uint8_t>(digits(2)); }
  // n bytes stored from data[top] down.
  void down(uint8_t* data, int top, int n) {
    // Text starts with the most significant byte, so the data ends up with the lowest byte first:
    // down(data, 4, 5) on 0102030405 gives data[4] = 01 and data[0] = 05.
    for (int i = 0; i < n; ++i) data[top - i] = byte();
  }
  void up(uint8_t* data, int n) {
    for (int i = 0; i < n; ++i) data[i] = byte();
  }
};

// Results 50 to 65 become 142 to 157, and three others have fixed codes. A result outside these
// keeps the code that an earlier stamp supplied, or 0 without one.
uint16_t mapOfflineResult(uint16_t r, uint16_t current) {
  if (r >= 50 && r <= 65) return static_cast<uint16_t>(r + 92);
  if (r == 23) return 38;
  if (r == 43) return 137;
  if (r == 1) return 1;
  return current;
}

// 20 and 24 are missing here, but after a stamp readCode turns them into kind 5 as well, through
// bit 0x10.
bool forcesKindFive(uint8_t ext) { return ext == 8 || (ext >= 16 && ext <= 19) || (ext >= 21 && ext <= 23) || ext == 25; }
}  // namespace

bool appendTerminalRing(const char* data, size_t length) {
  std::lock_guard<std::mutex> lock(gRingTMutex);
  uint32_t head = circHeadT.load(std::memory_order_relaxed);
  uint32_t tail = __atomic_load_n(&circTailT, __ATOMIC_ACQUIRE);
  // Adding the ring size keeps the difference positive after a wrap: with size N, head 3 and tail
  // N - 2, the result is 5 characters in use.
  size_t used = (head + kCircBufTSize - tail) % kCircBufTSize;
  // A datagram enters whole or not at all, so a full ring can't leave the line assembly with half
  // a message.
  if (length > static_cast<size_t>(kCircBufTSize - 1) - used) return false;
  for (size_t i = 0; i < length; ++i) {
    circBufT[head] = data[i];
    head = (head + 1) % kCircBufTSize;
  }
  // The head is published once, after all characters are written, so the main loop doesn't see
  // unfilled slots.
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
    t.modeRefresh = 0;
    t.currentMode[0] = t.currentMode[1] = 0;
  }
  // This changes the head, which otherwise belongs to the receive thread, so that thread must be
  // kept out meanwhile.
  std::lock_guard<std::mutex> lock(gRingTMutex);
  circHeadT = 0;
  __atomic_store_n(&circTailT, 0, __ATOMIC_RELEASE);
  outPosT = 0;
  msgIdT = 1;
  unitStatusT = 0;
  offline = OfflineStamp{};
  std::memset(idCurrentState, 0, sizeof idCurrentState);
  gOnlineNext = true;
  gOnlineLast = 0;
  gOfflinePos = 0;
  setPollingStopped(false);
}

void startTerminalReceiver() {
  if (gRxTRunning) return;
  gWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  gRxTStop = false;
  AlarmBlockedScope noAlarm;
  gRxT = std::thread(termCommsRx);
  gRxTRunning = true;
}

void stopTerminalReceiver() {
  if (!gRxTRunning) return;
  gRxTStop = true;
  uint64_t one = 1;
  if (::write(gWakeFd, &one, sizeof one) < 0) {
    // The poll's own time-out ends the wait then.
  }
  // The join comes before the wake descriptor is closed, because the thread polls it until it
  // ends.
  gRxT.join();
  ::close(gWakeFd);
  gWakeFd = -1;
  gRxTRunning = false;
}

void passThroughToTerminal(uint8_t terminal) {
  if (outPosT < 17 || outPosT > kOutBufTSize - 6) return;
  uint16_t crc = computeCrc(reinterpret_cast<const uint8_t*>(outBufT), static_cast<size_t>(outPosT));
  wordToHex(outBufT + outPosT, crc);
  outBufT[outPosT + 4] = '\r';
  // Sends without waiting. The answer is picked up later by checkReplyLine, which reads the
  // command from outBufT, so the frame has to stay there until then.
  discardInputT();
  transmitT(nullptr, terminal, hexToByte(outBufT + 15), static_cast<size_t>(outPosT) + 5);
}

// ---- frames ----

void insertHeaderT(uint8_t address, uint16_t command) {
  // The header is '@', host 00, controller, four zeros, terminal, message id and command: 1 + 2 +
  // 2 + 4 + 2 + 4 + 2 = 17 characters. Payload follows behind any authentication field.
  outBufT[0] = '@';
  outPosT = 1;
  appendHexT(0, 2);
  appendHexT(unitAddress(), 2);
  appendHexT(0, 4);
  appendHexT(address, 2);
  appendHexT(msgIdT, 4);
  appendHexT(command & 0xFF, 2);
  insertAuthenticationT(address, command);
  msgIdT = msgIdT == 0xFFFF ? 1 : static_cast<uint16_t>(msgIdT + 1);
}

void outNibbleToHexT(unsigned v) { appendHexT(v, 1); }
void outByteToHexT(unsigned v) { appendHexT(v, 2); }
void outWordToHexT(unsigned v) { appendHexT(v, 4); }
void outLongToHexT(uint32_t v) { appendHexT(v, 8); }

int sendMessageT(int timeout, int retries) {
  if (passThroughTimer > 0) return 2;
  return exchangeT(nullptr, timeout, retries);
}

// Unlike sendMessageT, this also sends while a pass-through is running, and it leaves the poll
// statistics alone.
int udpSendMessageT(const struct sockaddr_in& address, int timeout, int retries) {
  return exchangeT(&address, timeout, retries);
}

// Waits again for an answer to the frame still in outBufT without sending it again. The ticks left
// over go back through the pointer, so a caller can spend one budget over several calls. On 0 the
// reply stays in inBufT for reading.
int awaitReplyT(int* ticks) {
  resetInBufT();
  if (*ticks <= 0 || outPosT < 17) return 1;
  const int result = waitReplyT(hexToWord(outBufT + 11), hexToByte(outBufT + 15), *ticks);
  const int left = timerA.load();
  *ticks = left > 0 ? left : 0;
  if (result != 0) resetInBufT();
  return result == 0 ? 0 : 1;
}

void acceptSearchPeer(const struct sockaddr_in* peer) { gSearchPeer = peer ? packPeer(*peer) : 0; }

bool replyByteT(uint8_t* value) { return replyBytesT(value, 1); }

bool replyBytesT(uint8_t* out, int n) {
  // Reads all n bytes or none. With the payload from 17 to 23, three bytes fit, while four are
  // refused and the position stays put.
  if (!lineAvailableT || inPosT < 0 || static_cast<int64_t>(inPosT) + 2 * n > gReplyEndT) return false;
  for (int i = 0; i < n; ++i) out[i] = hexToByte(inBufT, &inPosT);
  return true;
}

// A terminal whose record has a host name is reached over IP; an empty name makes it a 485
// terminal.
int isIpTerm(uint8_t address) {
  if (!tTERM || address > kTerminals) return 0;
  return record(T_TERM, address)[termoff::kName] != 0 ? 1 : 0;
}

int is485Term(uint8_t address) { return isIpTerm(address) ? 0 : 1; }

// Takes up a line that arrives outside an exchange. A pass-through answer is relayed to the host;
// a reply to the controller has nobody waiting and is discarded.
void checkResponseT() {
  if (!extractCharactersT()) return;
  uint8_t command = outBufT[0] == '@' ? hexToByte(outBufT + 15) : 0;
  checkReplyLine(command);
  resetInBufT();
}

// ---- polling ----

void initialisePolling() {
  offline.code = 0;
  raiseEvent(0, 141, 1, nullptr);
  for (int a = 0; a <= kTerminals; ++a) {
    term[a].reportLoss = 1;
    term[a].pollTimer = 0;
    // All levels are set before the second loop starts, because initialiseTerminal runs the seed
    // check only at level 0. Level 6 keeps inactive terminals out of both halves of the schedule.
    term[a].offlineLevel = active(static_cast<uint8_t>(a)) ? 0 : 6;
  }
  for (int a = 1; a <= kTerminals; ++a) {
    if (!active(static_cast<uint8_t>(a))) continue;
    if (usesOfflineValidation(static_cast<uint8_t>(a))) flagOfflineUpdate(static_cast<uint8_t>(a), 26);
    initialiseTerminal(static_cast<uint8_t>(a));
  }
}

void pollTerminals() {
  if (passThroughTimer > 0 || pollingStopped()) return;
  const bool online = gOnlineNext;
  // Calls alternate between online and offline terminals, so slow retries to silent ones can't
  // crowd out the others.
  gOnlineNext = !gOnlineNext;
  if (online) {
    // Handles one terminal per call in number order. With terminals 2 and 5 online, the online
    // calls take 2, 5, the local queue, then 2 again.
    for (int a = gOnlineLast + 1; a <= kTerminals; ++a) {
      if (active(static_cast<uint8_t>(a)) && term[a].offlineLevel == 0) {
        gOnlineLast = a;
        pollTerminal(static_cast<uint8_t>(a));
        return;
      }
    }
    gOnlineLast = 0;
    serveLocalQueue();
    return;
  }
  const int64_t now = longSeconds;
  bool anyActive = false, anyOnline = false;
  int found = -1;
  // Starts behind the terminal found last and wraps round to it, so each offline terminal gets its
  // turn. Index 0 is passed over.
  for (int i = 1; i <= kTerminals + 1; ++i) {
    int a = (gOfflinePos + i) % (kTerminals + 1);
    if (a == 0 || !active(static_cast<uint8_t>(a))) continue;
    anyActive = true;
    if (term[a].offlineLevel == 0) anyOnline = true;
    if (due(static_cast<uint8_t>(a), now)) {
      found = a;
      break;
    }
  }
  if (found > 0) {
    gOfflinePos = found;
    pollTerminal(static_cast<uint8_t>(found));
  } else if (anyActive && !anyOnline) {
    std::this_thread::yield();
  }
  injectedTransaction();
}

void initialiseTerminal(uint8_t c) {
  if (c < 1 || c > kTerminals || !tTERM) return;
  checkMinuteNow = 2;
  term[c].modeRefresh = 1;
  uint8_t own = unitAddress();
  if (isIpTerm(c) && own >= 1 && own <= 248) sendTerminalIpInfo(c);
  insertHeaderT(c, 0x01);
  // Without an answer to command 0x01 the remaining messages are skipped, as each would only run
  // into its own time-out.
  if (sendMessageT(17, 0) != 0) return;
  // The seed is settled before the parameters, so that their frames are built with the key and
  // challenge the terminal now has.
  if (record(T_TERM, c)[termoff::kType] != 0 && term[c].offlineLevel == 0) checkTerminalSeed(c);
  sendTerminalParameters(c);
  sendInputParameters(c);
  readInputStatus(c);
  sendOutputParameters(c);
}

void checkTerminalSeed(uint8_t c) {
  if (c < 1 || c > kTerminals || !tTERM || !upa) return;
  const uint8_t* rec = record(T_TERM, c);
  if (rec[termoff::kType] == 0 || term[c].offlineLevel != 0) return;
  const uint32_t identifier = rd32(rec);
  uint8_t reply[6];
  insertHeaderT(c, 0x3B);
  // Stricter than the reply check: 0xFE also covers 0x10 and 0x20, so any status bit except 0x01
  // means the key has to be dealt with.
  bool holdsSeed = sendMessageT(17, 1) == 0 && (unitStatusT & 0xFE) == 0;
  resetInBufT();
  if (!holdsSeed) {
    uint8_t key[6];
    std::memcpy(key, upa + upaoff::kSiteKey, 6);
    const int savedSeedSet = seedSet;
    // With seedSet 0, termAuth is false: the request carries no authentication field, and the
    // reply's payload is read from character 17.
    seedSet = 0;
    insertHeaderT(c, 0x0E);
    outLongToHexT(identifier);
    if (sendMessageT(17, 1) == 0 && replyBytesT(reply, 6)) {
      resetInBufT();
      std::memcpy(term[c].challenge, reply, 6);
      bool noSeed = true;
      for (uint8_t b : reply) noSeed = noSeed && b == 0;
      bool noPrevious = true;
      for (int i = 0; i < 6; ++i) noPrevious = noPrevious && upa[upaoff::kPrevSiteKey + i] == 0;
      // A terminal without a seed gets the key in an unauthenticated frame. One that holds a seed
      // can be changed only if a previous key is stored to authenticate with; otherwise it is left
      // as it is.
      if (noSeed || !noPrevious) {
        if (!noSeed) {
          // The frame is authenticated with the key the terminal still holds.
          std::memcpy(upa + upaoff::kSiteKey, upa + upaoff::kPrevSiteKey, 6);
          seedSet = 1;
        }
        // The terminal's set-seed message carries the key as it is: the
        // terminals must receive it so. It is never logged.
        insertHeaderT(c, 0x0C);
        // The new key comes from the saved copy, because the site key in upa may hold the previous
        // one at this point.
        for (uint8_t b : key) outByteToHexT(b);
        sendMessageT(200, 1);
        resetInBufT();
      }
    }
    resetInBufT();
    // Runs whether or not the exchanges succeeded. Leaving it out on any path would keep the unit
    // on the previous key for all later frames.
    std::memcpy(upa + upaoff::kSiteKey, key, 6);
    seedSet = savedSeedSet;
    // Written through a volatile pointer, so that the compiler can't drop the clearing of a
    // variable that is not used again.
    volatile uint8_t* v = key;
    for (int i = 0; i < 6; ++i) v[i] = 0;
  }
  if (seedSet) {
    insertHeaderT(c, 0x0E);
    outLongToHexT(identifier);
    if (sendMessageT(17, 1) == 0 && replyBytesT(reply, 6)) std::memcpy(term[c].challenge, reply, 6);
    resetInBufT();
  }
}

void checkTerminalTime() {
  // While a pass-through runs the flag stays set, so the time goes out on a later call.
  if (!setTerminalTime || passThroughTimer > 0) return;
  setTerminalTime = 0;
  DateTime t;
  longToTime(longSeconds, &t);
  insertHeaderT(255, 0x0F);
  // The year takes three hexadecimal digits and a two-digit year counts from 2000: 24 becomes 2024
  // and is sent as 7E8. The month follows as one digit, so December is C.
  appendHexT(t.year < 100 ? t.year + 2000u : t.year, 3);
  outNibbleToHexT(t.month);
  outByteToHexT(t.day);
  outByteToHexT(t.hour);
  outByteToHexT(t.minute);
  outByteToHexT(t.second);
  sendMessageT(0, 0);
}

void sendTerminalIpInfo(uint8_t c) {
  uint8_t own = unitAddress();
  if (c < 1 || c > kTerminals || own < 1 || own > 248 || !tIP) return;
  insertHeaderT(c, 0x62);
  {
    // Held only while the name is copied into the frame, not during the exchange, which can last
    // several waits.
    std::lock_guard<std::mutex> lock(ipTableMutex());
    const uint8_t* ip = record(T_IP, own) + ipoff::kName;
    for (int i = 0; i < 50; ++i) outByteToHexT(ip[i]);
  }
  outWordToHexT(static_cast<uint16_t>(conf.termPort));
  outWordToHexT(pollInterval());
  sendMessageT(50, 2);
  resetInBufT();
}

void readInputStatus(uint8_t c) {
  if (c > kTerminals || !tID) return;
  uint8_t banks[3] = {0, 0, 0};
  const uint8_t hw = hardwareType(c);
  if (c != 0) {
    // Hardware type 8 has three input banks; for the others only bank 0 is read.
    int last = hw == 8 ? 2 : 0;
    for (int b = 0; b <= last; ++b) {
      insertHeaderT(c, 0x1B);
      outByteToHexT(static_cast<unsigned>(b));
      // An unanswered bank reads as 0, which makes its inputs inactive.
      if (sendMessageT(17, 1) != 0 || !replyByteT(&banks[b])) banks[b] = 0;
      resetInBufT();
    }
  }
  for (int r = 0; r < kInputRecords; ++r) {
    const uint8_t* d = record(T_ID, static_cast<size_t>(r));
    if (rd64(d) == 0 || d[8] != c) continue;
    uint8_t type = d[9];
    if (!(type == 2 || type == 3 || (type >= 7 && type <= 10))) continue;
    uint8_t bank = 0, mask = 0;
    getInputBankMask(hw, d[10], &bank, &mask);
    // Bit 7 is kept, bit 0 is set from the bank, and the bits between are cleared. The scanner
    // inhibit comes afterwards, when the new state is in place.
    idCurrentState[r] = static_cast<uint8_t>((idCurrentState[r] & 0x80) | ((bank < 3 && (banks[bank] & mask)) ? 1 : 0));
    if (d[11] == 4) updateScannerInhibit(c, r);
  }
}

void sendInputParameters(uint8_t c) {
  if (c > kTerminals || !tID) return;
  uint8_t b[3][7];
  for (auto& bank : b) {
    const uint8_t start[7] = {0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
    std::memcpy(bank, start, 7);
  }
  const uint8_t hw = hardwareType(c);
  for (int r = 0; r < kInputRecords; ++r) {
    const uint8_t* d = record(T_ID, static_cast<size_t>(r));
    if (rd64(d) == 0 || d[8] != c) continue;
    const uint8_t type = d[9], number = d[10], function = d[11], option = d[20];
    if ((type == 2 || type == 3) && number != 0) {
      bool activePeriod = false;
      // An input is sent only if at least one of its eight time patterns has bit 0x02; otherwise
      // its bit in the bank stays unset.
      for (int i = 0; i < 8; ++i) activePeriod = activePeriod || (deviceTimePatternValid(d[12 + i]) & 0x02);
      if (!activePeriod) continue;
      uint8_t bank = 0, bit = 0;
      getInputBankMask(hw, number, &bank, &bit);
      if (bank > 2 || bit == 0) continue;
      uint8_t* k = b[bank];
      const uint8_t off = static_cast<uint8_t>(~bit);
      // Byte 0 collects the inputs in use, and the other bytes take the same bit according to
      // function and option. For bit 0x04 with function 3 and option 3, bytes 0, 4 and 5 gain 0x04
      // and byte 3 goes from 0xFF to 0xFB.
      k[0] |= bit;
      if (function == 3 || function == 5) {
        if (function == 3) k[5] |= bit;
        if (option == 0) k[3] &= off;
        if (option == 3) {
          k[4] |= bit;
          k[3] &= off;
        }
      } else if (function == 2) {
        if (option == 0) {
          k[1] &= off;
          k[2] &= off;
          k[3] &= off;
        } else if (option == 1) {
          k[1] &= off;
        }
        if (findRteAction(c, number)) k[6] = bit;
      }
    } else if (type >= 8 && type <= 10) {
      // Types 8, 9 and 10 give 0x10, 0x20 and 0x40. The bytes of bank 0 are assigned here, not
      // combined, so the order of the records matters.
      uint8_t v = static_cast<uint8_t>(0x10 << (type - 8));
      b[0][0] = v;
      b[0][1] = v;
      b[0][2] = 0;
    }
  }
  if (c == 0) return;
  for (int bank = 0; bank < 3; ++bank) {
    // Bank 0 is sent even when no input uses it, which resets the terminal's earlier settings; the
    // other banks go out only when in use.
    if (bank > 0 && b[bank][0] == 0) continue;
    insertHeaderT(c, 0x15);
    outByteToHexT(static_cast<unsigned>(bank));
    for (uint8_t v : b[bank]) outByteToHexT(v);
    sendMessageT(17, 1);
    resetInBufT();
  }
}

// The flag comes from the first byte of the mode's pair: mode 3 looks at d[18]. A mode outside 1
// to 25 gives flag 0.
OutputBanks outputBanks(uint8_t hw, const uint8_t* d, uint8_t m) {
  OutputBanks o;
  uint8_t bank = 0, extra = 0;
  getRelayBankMask(hw, d[10], &bank, &o.mask, &extra);
  o.banks[o.count++] = bank;
  // The entry of mode m is the byte pair at 12 + 2m (m from 1 to 25).
  o.flag = (m >= 1 && m <= 25 && d[12 + 2 * m] != 0) ? 1 : 0;
  return o;
}

void sendOutputParameter(uint8_t c, const OutputBanks& o) {
  insertHeaderT(c, 0x39);
  for (int b = 0; b < o.count; ++b) outByteToHexT(o.banks[b]);
  outByteToHexT(o.mask);
  outByteToHexT(o.flag);
  sendMessageT(17, 1);
  resetInBufT();
}

void sendOutputParameters(uint8_t c) {
  if (c == 0 || c > kTerminals || !tOD) return;
  const uint8_t hw = hardwareType(c);
  const uint8_t m = currentModeEntry(c).modeNumber;
  for (int r = 0; r < kOutputRecords; ++r) {
    const uint8_t* d = record(T_OD, static_cast<size_t>(r));
    if (rd64(d) == 0 || d[8] != c || d[9] != 1 || d[10] == 0 || d[11] != 1) continue;
    sendOutputParameter(c, outputBanks(hw, d, m));
  }
}

// ---- transactions ----

void transactionToBytes(const TerminalTransaction& t, uint8_t* out) {
  // Clears the gaps between the fields, so equal transactions give equal bytes. The offsets must
  // match those in transactionFromBytes.
  std::memset(out, 0, kTerminalTransactionSize);
  out[0] = t.injected;
  out[1] = t.code;
  out[2] = t.extCode;
  wr16(out + 4, t.pinValue);
  out[6] = t.prefixByte;
  wr16(out + 8, t.siteCode);
  wr64(out + 16, t.holderId);
  out[24] = t.extByte;
  wr64(out + 32, t.extLong);
  out[40] = t.extraByte;
  std::memcpy(out + 48, t.data, 8);
  wr64(out + 56, t.kind);
}

TerminalTransaction transactionFromBytes(const uint8_t* in) {
  TerminalTransaction t;
  t.injected = in[0];
  t.code = in[1];
  t.extCode = in[2];
  t.pinValue = rd16(in + 4);
  t.prefixByte = in[6];
  t.siteCode = rd16(in + 8);
  t.holderId = rd64(in + 16);
  t.extByte = in[24];
  t.extLong = rd64(in + 32);
  t.extraByte = in[40];
  std::memcpy(t.data, in + 48, 8);
  t.kind = rd64(in + 56);
  return t;
}

bool getTerminalTransaction(TerminalTransaction* t, const char* text, int length, int* position) {
  *t = TerminalTransaction{};
  // A stamp belongs to the transaction it came with; a cut-short text leaves none.
  offline = OfflineStamp{};
  HexReader r{text, length, position};
  uint8_t code = r.byte();
  bool fromStamp = false;
  auto readCode = [&](uint8_t c) {
    // Bit 7 announces an extension byte, and some extensions force the low digit to 5 while
    // keeping the upper bits. For example, 0x91 followed by 0x10 gives 0x15: kind 5 with a PIN.
    if (c & 0x80) {
      t->extCode = r.byte();
      c &= 0x7F;
      if (forcesKindFive(t->extCode) || (fromStamp && (t->extCode & 0x10))) c = static_cast<uint8_t>((c & 0xF0) | 5);
    }
    return c;
  };
  code = readCode(code);
  // Extension 10 wraps another transaction: one byte and eight digits are stored, then the real
  // code is read.
  if (t->extCode == 10) {
    t->extByte = r.byte();
    t->extLong = r.digits(8);
    t->extCode = 0;
    code = readCode(r.byte());
  }
  bool stampNine = false;
  if (t->extCode == 9) {
    stampNine = true;
    offline.time = static_cast<int64_t>(r.digits(8));
    offline.code = static_cast<uint16_t>(r.digits(4));
    t->extCode = 0;
    // Set before the inner code is read, because readCode then treats every extension with bit
    // 0x10 as kind 5.
    fromStamp = true;
    code = readCode(r.byte());
    // Inside an extension 9 stamp, a 0x4C stamp replaces time and code as they are; the one
    // handled below passes its result through mapOfflineResult.
    if (code == 0x4C) {
      offline.time = static_cast<int64_t>(r.digits(8));
      offline.code = static_cast<uint16_t>(r.digits(4));
      code = readCode(r.byte());
    }
  }
  if (code == 0x4C) {
    offline.time = static_cast<int64_t>(r.digits(8));
    uint16_t result = static_cast<uint16_t>(r.digits(4));
    offline.code = mapOfflineResult(result, offline.code);
    code = readCode(r.byte());
  }
  t->code = code;
  // The low digit is the kind, 0x10 adds a PIN and 0x20 an extra byte. Code 0x31 thus reads five
  // data bytes, four PIN digits and one byte, 16 characters in all.
  if (code >= 1 && code <= 63) {
    const uint8_t kind = code & 0x0F;
    t->kind = kind;
    switch (kind) {
      case 1:
      case 8:
        r.down(t->data, 4, 5);
        break;
      case 2:
        r.down(t->data, 6, 7);
        break;
      case 3:
      case 4:
      case 7:
      case 9:
        r.down(t->data, 3, 4);
        break;
      case 12:
        t->prefixByte = r.byte();
        r.down(t->data, 3, 4);
        break;
      case 10:
        r.down(t->data, 5, 6);
        break;
      case 13:
      case 14:
      case 15:
        r.down(t->data, 7, 8);
        break;
      case 5:
        if (t->extCode == 8) {
          t->prefixByte = r.byte();
          r.down(t->data, 5, 6);
        } else if (t->extCode & 0x10) {
          t->prefixByte = r.byte();
          r.down(t->data, 7, 8);
        } else {
          r.up(t->data, 6);
        }
        break;
      default:  // 0, 6 and 11 carry no data
        break;
    }
    if (code & 0x10) t->pinValue = static_cast<uint16_t>(r.digits(4));
    if (code & 0x20) t->extraByte = r.byte();
  } else if (code == 0x40 || code == 0x45) {
    r.up(t->data, 1);
  } else if (code == 0x41) {
    r.up(t->data, 2);
  } else if (code == 0x42) {
    r.up(t->data, 6);
  } else if (code == 0x48) {
    r.up(t->data, 1);
    t->kind = r.digits(8);
  }
  // After an extension 9 stamp only the low 52 bits of the data are kept, whatever the kind.
  if (stampNine) {
    t->data[6] &= 0x0F;
    t->data[7] = 0;
  }
  // A text cut short may leave t partly filled, so callers use it only when the result is true.
  if (!r.ok) offline = OfflineStamp{};
  return r.ok;
}

}  // namespace brevane
