/*
 * Executes one host command line per call of processCommand and builds its reply. The command
 * number, or the sub-command behind 0xC7, picks a table row, whose length and authentication are
 * checked before the handler runs. Handlers take hexadecimal digits from inBuf at inPos, append to
 * outBuf at outPos and report failures as bits in unitStatus, so the order of reads and writes is
 * the wire format. The site key in upa, seedSet and the challenges tie host and terminal
 * authentication together; initialiseCommandProcessing sets them up and needs upa loaded first.
 */
#include "brevane/xmCmd.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brevane/bytes.h"
#include "brevane/settings.h"
#include "brevane/xmAction.h"
#include "brevane/xmAux.h"
#include "brevane/xmComms.h"
#include "brevane/xmInput.h"
#include "brevane/xmMqtt.h"
#include "brevane/xmPeer.h"
#include "brevane/xmPoll.h"
#include "brevane/xmRtc.h"
#include "brevane/xmStatus.h"
#include "brevane/xmTableCmd.h"
#include "brevane/xmTermCmd.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "brevane/xmZone.h"
#include "platform/brevane/syslog.h"

namespace brevane {

// One bit per command number; a cleared bit exempts that number from authentication although its
// kind asks for it.
std::bitset<256> authenticateMask;
// 1 while a site key is set. It mirrors the key in upa, so code that changes the key here updates
// both.
int seedSet = 0;
// Set per command by processCommand. While it is 1 the line carries 12 more digits, which the
// length checks add.
int authenticate = 0;
// The challenge the host must answer next; typeBauthenticationOk replaces it after each use.
uint8_t challenge[6] = {0};
uint8_t challengeU[6] = {0};
uint8_t responseU[6] = {0};
// One pair serves all terminals, so an answer has to be checked before the next kind C frame to a
// terminal overwrites it.
uint8_t challengeT[6] = {0};
uint8_t responseT[6] = {0};
int autoIdRespond = 1;

const uint8_t kIdBytes[2] = {0x54, 0x90};
const uint8_t kProductType = 0x90;

// Copy of an injected transaction line with its read position and length; injectTrans stays 1
// while the copy is in use.
char inBufTmp[1700];
int inPosTmp = 0, msgLenTmp = 0, injectTrans = 0;
int64_t apbNeutralExpiryTime = 0;

namespace {
// Product texts of the identification record (16, 10, 10 and 44 characters).
constexpr char kPartNumber[] = "TV90R-BRV-000111";
constexpr char kModelName[] = "TV90R     ";
constexpr char kDescription[] = "Wall reader, legacy controller emulation    ";
// Each size is the field width plus the terminating zero. outText copies a fixed count and does
// not stop at a zero, so a shorter text would be read past its end.
static_assert(sizeof kPartNumber == 17 && sizeof kModelName == 11 && sizeof kDescription == 45, "field widths");
constexpr int kAutoIdWindowMaxMs = 15000;  // well inside the 20 s watchdog

// Numbers of kind B and kind C.
constexpr uint8_t kKindB[] = {4,   5,   7,   8,   9,   11,  12,  13,  15,  21,  24,  32,  33,  34,  35,  36,  37,
                              41,  42,  43,  46,  48,  49,  57,  60,  79,  80,  87,  88,  89,  149, 150, 151, 158,
                              160, 162, 167, 170, 174, 181, 185, 186, 187, 188, 193, 200, 201, 203, 205, 224, 226,
                              227, 228};
constexpr uint8_t kKindC[] = {22, 25, 27, 30, 31, 59, 152, 161, 204, 206};

// Maps a number to its kind: 0 needs no authentication, 1 is kind B, 2 is kind C. The range 128 to
// 147 is kind B throughout, so 0x93 (147) gives 1 while 0x9C (156) stays 0.
struct AuthTable {
  uint8_t kind[256] = {0};
  AuthTable() {
    for (uint8_t n : kKindB) kind[n] = 1;
    for (int n = 128; n <= 147; ++n) kind[n] = 1;
    for (uint8_t n : kKindC) kind[n] = 2;
  }
};
const AuthTable kAuth;

bool handled = false;  // the handler sent its reply itself (or none is sent)

// ---- reading the request's data (the data end before the CRC) ----
int dataEnd() { return msgLen - 5; }
// Counts digits, not bytes. A 22-character line ends its data at 17, where reading starts, so 0
// are left.
int dataLeft() { return dataEnd() - inPos; }
// Checks without moving inPos. A negative count is refused like a short line, and both set status
// 0x02.
bool need(int chars) {
  if (chars >= 0 && dataLeft() >= chars) return true;
  unitStatus |= 0x02;
  return false;
}
// Takes two digits per byte and checks no length; the caller's minimum length or need() has to
// cover 2 * n digits.
void readBytes(uint8_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = hexToByte(inBuf, &inPos);
}
void outBytes(const uint8_t* b, int n) {
  for (int i = 0; i < n; ++i) outByteToHex(b[i]);
}
// Keeps the last 7 places of the line free and drops what does not fit, without setting a status
// bit.
void outText(const char* text, int n) {
  for (int i = 0; i < n && outPos < kLineSize - 7; ++i) outBuf[outPos++] = text[i];
}
void outZeros(int digits) {
  for (int i = 0; i < digits; ++i) outNibbleToHex(0);
}
// Looks at all n bytes without an early exit, so the time taken does not tell where the first
// nonzero byte is.
bool allZero(const uint8_t* a, int n) {
  uint8_t any = 0;
  for (int i = 0; i < n; ++i) any = static_cast<uint8_t>(any | a[i]);
  return any == 0;
}
// The volatile pointer keeps the compiler from dropping writes to a buffer that is not read again.
void wipe(uint8_t* p, int n) {
  volatile uint8_t* v = p;
  for (int i = 0; i < n; ++i) v[i] = 0;
}
bool forOwnAddress() { return !globalAddress && msgDestContr == unitAddress(); }
bool storeUpa() {
  if (writeUpa() == 1) return true;
  unitStatus |= 0x02;
  return false;
}
// r must be 1 to 31; with 0 the right shift would be by 32, which is undefined.
uint32_t rotl32(uint32_t x, unsigned r) { return (x << r) | (x >> (32 - r)); }

// ---- handlers ----
void cmdNone() {}

// 0xA0: five action numbers, each not 0 run here.
void cmdRunActions() {
  for (int i = 0; i < 5; ++i) {
    uint16_t n = static_cast<uint16_t>(hexToWord(inBuf, &inPos));
    if (n != 0) goLocalAction(n, 1);
  }
}

void cmdAutoIdentify() {
  // The window is read before the switch is tested, but a unit with autoIdRespond off leaves
  // noResponse as it was and so stays silent on a broadcast.
  uint32_t window = hexToWord(inBuf, &inPos);
  if (!autoIdRespond) return;
  if (window > kAutoIdWindowMaxMs) window = kAutoIdWindowMaxMs;
  // A random wait below the window spreads the replies of units that hear the same broadcast. The
  // test for 0 also avoids a modulo by zero.
  if (window > 0) msDelay(static_cast<uint32_t>(pseudoRandom() % window));
  noResponse = 0;
  outLongToHex(fixedAddress[0]);
  outByteToHex(unitAddress());
  outByteToHex(kProductType);
}

void cmdSelectAutoIdentify() {
  uint32_t fixed = hexToLong(inBuf, &inPos);
  uint8_t n = hexToNibble(inBuf, &inPos);
  // On a broadcast only the unit with this fixed address goes on; clearing noResponse then lets it
  // reply although the command was global.
  if (fixed != fixedAddress[0]) return;
  noResponse = 0;
  autoIdRespond = n == 1 ? 1 : 0;
}

void cmdSetUnitAddress() {
  uint32_t fixed = hexToLong(inBuf, &inPos);
  uint8_t a = hexToByte(inBuf, &inPos);
  if (fixed != fixedAddress[0]) return;
  noResponse = 0;
  // Addresses 1 to 248 and 255 are accepted; 0 and 249 to 254 set status 0x02 and leave the
  // address alone, yet the unit still replies.
  if ((a >= 1 && a <= 248) || a == 255) {
    setUnitAddress(a);
    storeUpa();
  } else {
    unitStatus |= 0x02;
  }
}

void cmdEnableAutoIdentify() { autoIdRespond = 1; }

void cmdRestoreUnitParameters() {
  if (restoreUpaDefaults() != 1) unitStatus |= 0x02;
}

// Sends the reply itself, because the process exits here and never gets back to processCommand.
// The reply must come before the shutdown calls, which take away the means to send it.
void cmdReset() {
  resetTerminals();
  outBuf[outPos] = 0;
  sendResponse();
  handled = true;
  std::fprintf(stderr, "Reset.\n");
  std::fflush(stderr);
  platform::syslogLayer::log(LOG_ERR, "Reset unit");
  shutdownMqtt();  // sends what is queued, the reply among it
  shutdownComms();
  stopInputs();
  stopTick();
  std::exit(0);
}

// Replies before resetNow, since the command it runs may take the unit down. If resetNow does
// return, handled keeps processCommand from sending a second reply.
void cmdColdStart() {
  if (cVars) cvSet(cvoff::kSignature, cvGet(cvoff::kSignature) + 1);
  outBuf[outPos] = 0;
  sendResponse();
  handled = true;
  msDelay(1);
  resetNow();
}

// Writes a record of fixed width: 22 hexadecimal digits, then texts of 16, 10, 10, 44 and 20
// characters, 122 in all. Changing one width shifts the fields behind it.
void cmdUnitInformation() {
  outBytes(kIdBytes, 2);
  outBytes(kIdBytes, 2);
  outWordToHex(0);
  outLongToHex(fixedAddress[0]);
  outByteToHex(kProductType);
  // Eight digits and two spaces fill the 10-character field; the eleventh byte is for the
  // terminating zero.
  char serial[11];
  std::snprintf(serial, sizeof serial, "%08X  ", fixedAddress[0]);
  outText(kPartNumber, 16);
  outText(kModelName, 10);
  outText(serial, 10);
  outText(kDescription, 44);
  // The date has 11 characters, the space 1 and the time 8, which gives the 20 sent below.
  static const char kBuild[] = __DATE__ " " __TIME__;
  outText(kBuild, 20);
}

void cmdSetSiteKey() {
  uint8_t key[6];
  readBytes(key, 6);
  // Affects the commands after this one; whether this line needed authentication was decided
  // before the handler ran. Six zero bytes switch authentication off.
  seedSet = allZero(key, 6) ? 0 : 1;
  // Sending the current key again changes nothing stored, so the previous key is not overwritten
  // by a copy of the current one.
  if (!sameBytes(key, upa + upaoff::kSiteKey, 6)) {
    std::memcpy(upa + upaoff::kPrevSiteKey, upa + upaoff::kSiteKey, 6);
    std::memcpy(upa + upaoff::kSiteKey, key, 6);
    storeUpa();
    seedAllTerminals();
  }
  wipe(key, 6);
}

void cmdAuthenticationSwitch() {
  uint8_t c = hexToByte(inBuf, &inPos);
  uint8_t n = hexToNibble(inBuf, &inPos);
  // The number is one byte, so it cannot pass the 256 bits of the mask. The setting lives in
  // memory only and initialiseCommandProcessing turns all bits on again.
  authenticateMask.set(c, n != 0);
}

void cmdGetChallenge() {
  uint32_t fixed = hexToLong(inBuf, &inPos);
  // Accepts the unit's own address or, for a host that does not know it, the fixed address, which
  // works on a broadcast too.
  if (!forOwnAddress() && fixed != fixedAddress[0]) return;
  noResponse = 0;
  // The challenge stays in the shared buffer for the next kind B command to be checked against.
  // Without a key 12 zeros keep the reply the same length.
  if (seedSet) {
    setChallengeCode(challenge);
    outBytes(challenge, 6);
  } else {
    outZeros(12);
  }
}

void cmdReadClock() {
  DateTime t;
  if (readRtc(&t) != 0) {
    unitStatus |= 0x02;
    return;
  }
  // A two-digit year is taken as 20xx: 24 becomes 2024, which goes out as the three digits 7E8.
  uint16_t year = t.year <= 99 ? static_cast<uint16_t>(2000 + t.year) : t.year;
  char text[4];
  wordToHexN(text, year, 3);
  outText(text, 3);
  outNibbleToHex(t.month);
  outByteToHex(t.day);
  outByteToHex(t.hour);
  outByteToHex(t.minute);
  outByteToHex(t.second);
}

void cmdNoReply() { noResponse = 1; }

void cmdDefaultStatusLed() { setStatusLedDefault(hexToNibble(inBuf, &inPos)); }

void cmdReply00() { outByteToHex(0); }

void cmdStatusLed() {
  uint8_t p = hexToNibble(inBuf, &inPos);
  uint16_t v = hexToWord(inBuf, &inPos);
  setStatusLed(p, v);
}

void cmdStatusLedLong() {
  cmdStatusLed();
  // Steps over the 7 digits this longer form adds: 12 data digits are 1 for the LED, 4 for the
  // value and these 7.
  inPos += 7;
}

void cmdSetParameterDate() {
  // Bit 0x80 of upa[56] locks the record. The last byte of this command can set it, after which
  // this handler refuses further changes.
  if (upa[56] & 0x80) {
    unitStatus |= 0x02;
    return;
  }
  // The fourth place stays 0 and ends the three year digits as a text.
  char digits[4] = {0};
  std::memcpy(digits, inBuf + inPos, 3);
  inPos += 3;
  wr16(upa + 48, hexToWordN(digits, 3));
  upa[50] = hexToNibble(inBuf, &inPos);
  for (int i = 51; i <= 54; ++i) upa[i] = hexToByte(inBuf, &inPos);
  upa[56] = hexToByte(inBuf, &inPos);
  storeUpa();
}

void cmdReadParameterDate() {
  char text[4];
  wordToHexN(text, rd16(upa + 48), 3);
  outText(text, 3);
  outNibbleToHex(upa[50]);
  for (int i = 51; i <= 54; ++i) outByteToHex(upa[i]);
  outByteToHex(upa[56]);
}

void cmdClearSiteKey() {
  uint32_t code = hexToLong(inBuf, &inPos);
  // Needs a status of exactly 0x01, so one more bit set is enough to refuse, and a broadcast
  // cannot clear the key.
  if (unitStatus != 0x01 || !forOwnAddress()) {
    unitStatus |= 0x02;
    return;
  }
  uint32_t expected = resetCode();
  uint32_t diff = code ^ expected;
  expected = 0;
  if (diff == 0) {
    std::memset(upa + upaoff::kSiteKey, 0, 6);
    seedSet = 0;
    storeUpa();
  } else {
    // The one-second pause slows repeated tries; it also holds up the caller, since the command
    // runs in line.
    msDelay(1000);
    unitStatus |= 0x02;
  }
}

void cmdReply000000() { outText("000000", 6); }
void cmdReply0000() { outText("0000", 4); }

void cmdNetworkInformation() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    unitStatus |= 0x02;
    return;
  }
  // Both stay 0, and are sent as 0, when the interface name is too long for the request or the
  // system call fails.
  uint32_t address = 0, mask = 0;
  const std::string& name = settings().interfaceName;
  if (name.size() < IFNAMSIZ) {
    struct ifreq ifr {};
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    if (::ioctl(s, SIOCGIFADDR, &ifr) == 0)
      address = ntohl(reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr);
    // The request can be reused because the first call overwrites only the address union and
    // leaves the interface name in place.
    if (::ioctl(s, SIOCGIFNETMASK, &ifr) == 0)
      mask = ntohl(reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_netmask)->sin_addr.s_addr);
  }
  ::close(s);
  outBytes(macAddress, 6);
  outLongToHex(address);
  outLongToHex(mask);
  outLongToHex(mask);
  outWordToHex(static_cast<uint16_t>(conf.hostToContPort));
  uint8_t own = unitAddress();
  // The name is 50 bytes, hence 100 digits; the zeros in the other branch keep the port fields
  // behind it at the same place. The mutex guards the record while it is copied out.
  if (own >= 1 && own <= 248 && tIP) {
    std::lock_guard<std::mutex> lock(ipTableMutex());
    outBytes(record(T_IP, own) + ipoff::kName, 50);
  } else {
    outZeros(100);
  }
  outWordToHex(static_cast<uint16_t>(conf.termPort));
  outWordToHex(tCNTR ? rd16(tCNTR + 2) : 0);
}

void cmdResend() { resendTransactions(hexToWord(inBuf, &inPos)); }

void cmdFindTerminals() { findTerminals(); }

// Returns 0 for a number outside 1 to 64, after setting status 0x02, so callers stop on 0 without
// setting a status themselves.
uint8_t terminalArg() {
  uint8_t t = hexToByte(inBuf, &inPos);
  if (t < 1 || t > 64) {
    unitStatus |= 0x02;
    return 0;
  }
  return t;
}

// The unit's own reader is addressed by the second fixed address.
bool ownReader(uint8_t t, uint32_t fixed) {
  if (fixed != fixedAddress[1]) return false;
  upa[upaoff::kSecondUnit] = t;
  storeUpa();
  return true;
}

void cmdAssignTerminal() {
  uint8_t t = terminalArg();
  if (!t) return;
  uint32_t fixed = hexToLong(inBuf, &inPos);
  if (ownReader(t, fixed)) return;
  // Adds back the 10 digits already read (2 for the terminal, 8 for the address), so the last
  // argument is the full data length: 10 when nothing follows.
  assignTerminal(t, fixed, dataLeft() + 10);
}

void cmdRemoveTerminal() {
  uint8_t t = terminalArg();
  if (!t) return;
  uint32_t fixed = hexToLong(inBuf, &inPos);
  if (ownReader(t, fixed)) return;
  removeTerminal(t, fixed, dataLeft() + 10);
}

void cmdPendingTerminals() { hexToByte(inBuf, &inPos); }

// Terminal modes (0x9C mode code 7, 0xB0 mode code 10): pairs {mode digit, terminal}.
void terminalModes(int code) {
  const int other = code == 7 ? 10 : 7;
  if (!need(2)) return;
  uint8_t n = hexToByte(inBuf, &inPos);
  if (n > 64) {
    unitStatus |= 0x02;
    return;
  }
  for (int i = 0; i < n; ++i) {
    if (!need(3)) return;
    uint8_t m = hexToNibble(inBuf, &inPos);
    uint8_t t = hexToByte(inBuf, &inPos);
    // Stops the whole list, but pairs handled before this one stay applied. Terminals 0 and 255 go
    // through to goTermMode.
    if (t >= 65 && t <= 254) {
      unitStatus |= 0x40;
      return;
    }
    if (m == 0) {
      goTermMode(t, 0, code);
      continue;
    }
    // Modes 7 and 10 exclude each other, so the other one is cleared before this one is set. For
    // code 7 the pair 205 (mode 2, terminal 5) clears 10 and 11 and then sets 7 to 2.
    goTermMode(t, 0, other);
    if (code == 7) goTermMode(t, 0, 11);
    goTermMode(t, m, code);
  }
}
void cmdTerminalModes() { terminalModes(7); }
void cmdTerminalModes10() { terminalModes(10); }

void cmdZoneCountsRead() {
  uint8_t z = hexToByte(inBuf, &inPos);
  for (int c = 0; c < 3; ++c) outLongToHex(static_cast<uint32_t>(zoneCounter(z, c)));
}

// Scales four times by 4.444 before storing: 1000 becomes 4444. From 14748 on the result would
// pass 16 bits and is held at 65535. The product is formed in 32 bits, which the largest input
// cannot overflow.
void cmdSetLinkTimes() {
  for (int i = 0; i < 4; ++i) {
    uint32_t v = static_cast<uint32_t>(hexToWord(inBuf, &inPos)) * 4444u / 1000u;
    wr16(upa + upaoff::kTimes + 2 * i, static_cast<uint16_t>(v > 0xFFFF ? 0xFFFF : v));
  }
  // Data digits without the authentication field. The four times take 16, so each optional byte is
  // read only when both its digits are there: 18 for the first, 20 for the second.
  int dataChars = dataEnd() - 17 - (authenticate ? 12 : 0);
  if (dataChars > 17) upa[89] = hexToByte(inBuf, &inPos);
  if (dataChars > 19) upa[91] = hexToByte(inBuf, &inPos);
  storeUpa();
}

// Reverses the scaling of cmdSetLinkTimes. Both divisions round down, so 1000 reads back as 1000
// but 2 is stored as 8 and reads back as 1.
void cmdReadLinkTimes() {
  for (int i = 0; i < 4; ++i)
    outWordToHex(static_cast<uint16_t>(static_cast<uint32_t>(rd16(upa + upaoff::kTimes + 2 * i)) * 1000u / 4444u));
  outByteToHex(upa[89]);
  outByteToHex(upa[91]);
  outWordToHex(0);
}

void cmdDaylightSaving() {
  uint16_t shift = hexToWord(inBuf, &inPos);
  int64_t start = hexToLong(inBuf, &inPos);
  int64_t end = hexToLong(inBuf, &inPos);
  if (!cVars) return;
  wr16(cVars + cvoff::kDstShift, shift);
  cvSet(cvoff::kDstStart, start);
  // An end before the start is stored as 0.
  cvSet(cvoff::kDstEnd, end < start ? 0 : end);
  if (cVars[cvoff::kDstApplied] == 1) {
    longSeconds -= shift;
    DateTime t;
    longToTime(longSeconds, &t);
    writeRtc(t);
    cVars[cvoff::kDstApplied] = 0;
    setTerminalTime = 1;
  }
  checkMinuteNow = 2;
}

void cmdTerminalMap() { terminalMap(hexToByte(inBuf, &inPos)); }
void cmdResumePolling() { setPollingStopped(false); }
void cmdStopPolling() { setPollingStopped(true); }

void cmdAlarmSummary() { outZeros(16 + 48); }

void cmdFallback() {
  uint8_t b = hexToByte(inBuf, &inPos);
  if (b != 0) {
    fallbackMode = 1;
    fallbackTimer = 0;
  } else {
    fallbackMode = 0;
    fallbackTimer = 10;
  }
}

void cmdTagArming() { tagArmingQuery(); }
void cmdMasterArming() { masterArmingQuery(); }

void cmdBootMode() {
  unitStatus |= 0x20;
  outByteToHex(0);
}

// ---- sub-commands of 0xC7 ----
void subControllerRecord() {
  // Asks for all 825 digits before the first write, so a short line cannot leave the record half
  // changed. Each of the four hosts takes 204: 100 bytes of name and a 16-bit word.
  if (!tCNTR || !need(1 + 4 + 4 + 4 * 204)) return;
  tCNTR[0] = hexToNibble(inBuf, &inPos);
  wr16(tCNTR + 2, hexToWord(inBuf, &inPos));
  wr16(tCNTR + 4, hexToWord(inBuf, &inPos));
  for (int i = 0; i < 4; ++i) {
    uint8_t* host = tCNTR + 6 + 102 * i;
    for (int b = 0; b < 100; ++b) {
      uint8_t c = hexToByte(inBuf, &inPos);
      // Padding spaces become zeros, and the last byte is forced to 0 so that the name always
      // ends.
      host[b] = (c == 0x20 || b == 99) ? 0 : c;
    }
    wr16(host + 100, hexToWord(inBuf, &inPos));
  }
  checkDnsTimer = 2;
}

void subLongMessages() {
  // The offline tables of the terminals pick the change up on their next update.
  checkMinuteNow = 2;
  if (!tLM_No || !need(7)) return;
  uint8_t c = hexToNibble(inBuf, &inPos);
  // Width of one record in digits as the host sends it. 521 is the natural one: 8 for the number,
  // 1 for the action and 512 for the text.
  int w = hexToWord(inBuf, &inPos);
  uint8_t n = hexToByte(inBuf, &inPos);
  if (n > 2) {
    unitStatus |= 0x02;
    return;
  }
  if (c == 1) {
    std::memset(tLM_No, 0, tableInfo(T_LM).recordSize * tableInfo(T_LM).records);
    tableCount[13] = 0;
  }
  for (int i = 0; i < n; ++i) {
    if (!need(9)) return;
    uint32_t no = hexToLong(inBuf, &inPos);
    uint8_t d = hexToNibble(inBuf, &inPos);
    if (no > 255) {
      unitStatus |= 0x40;
      return;
    }
    uint8_t* rec = record(T_LM, no);
    // A record counts as used when its first byte is not 0. Comparing before and after the change
    // keeps tableCount right when a message is overwritten or deleted twice.
    bool wasUsed = rec[0] != 0;
    if (d == 1) {
      std::memset(rec, 0, 256);
      if (wasUsed && tableCount[13] > 0) --tableCount[13];
      // A deletion reads no text but still occupies the full width: 521 - 9 = 512 digits are
      // skipped to reach the next record.
      inPos += w > 9 ? w - 9 : 0;
    } else {
      if (!need(512)) return;
      readBytes(rec, 256);
      if (!wasUsed && rec[0] != 0) ++tableCount[13];
      if (w > 521) inPos += w - 521;
    }
    // A large width must not carry the position past the data; after the clamp need(9) fails for
    // the next record.
    if (inPos > dataEnd()) inPos = dataEnd();
  }
}

void subClearLog() {
  inPos += 19;
  clearTransactionLog();
}

// The number of digits left selects the form: none resets all, 8 name one master (0 again means
// all), 16 carry an expiry time in their second half. Other lengths are refused.
void subApbNeutral() {
  int left = dataLeft();
  if (left == 0) {
    allApbNeutral();
  } else if (left == 8) {
    uint32_t m = hexToLong(inBuf, &inPos);
    int64_t position = 0, rec = 0;
    if (m == 0)
      allApbNeutral();
    else if (cVars && searchMasterTable(m, &position, &rec))
      setApbNeutral(rec, 1);
    else
      unitStatus |= 0x02;
  } else if (left == 16) {
    inPos += 8;
    apbNeutralExpiryTime = hexToLong(inBuf, &inPos);
  } else {
    unitStatus |= 0x02;
  }
}

void subMasterZone() {
  uint8_t z = hexToByte(inBuf, &inPos);
  uint32_t m = hexToLong(inBuf, &inPos);
  int64_t position = 0, rec = 0;
  // The tables are tested before the search, and rec is used below only after a successful search.
  // All these failures give status 0x40.
  if (z > 64 || !cVars || !tZBM || !tZ_No || !searchMasterTable(m, &position, &rec)) {
    unitStatus |= 0x40;
    return;
  }
  uint64_t inside = rd64(record(T_ZBM, static_cast<size_t>(rec)));
  // Sends the 64-bit word with its highest byte first, as 16 digits.
  for (int b = 7; b >= 0; --b) outByteToHex(static_cast<uint8_t>(inside >> (8 * b)));
  const uint8_t* zone = record(T_ZONE, z);
  outByteToHex(zone[1]);
  outNibbleToHex(zone[2]);
  outLongToHex(rd32(zone + 8));
  outNibbleToHex(zone[18]);
  outWordToHex(rd16(zone + 22));
  outLongToHex(rd32(zone + 24));
  for (int c = 0; c < 3; ++c) outLongToHex(static_cast<uint32_t>(zoneCounter(z, c)));
  outWordToHex(rd16(zone + 20));
}

void subInjectTransaction() {
  // Only one line can be held; a second is refused until injectTrans is cleared, so the first copy
  // is not overwritten.
  if (injectTrans) {
    unitStatus |= 0x02;
    return;
  }
  std::memcpy(inBufTmp, inBuf, static_cast<size_t>(msgLen));
  inPosTmp = inPos;
  msgLenTmp = msgLen;
  // Raised last, when line, position and length are complete.
  injectTrans = 1;
}

void subGroupCountEvent() {
  uint16_t g = hexToWord(inBuf, &inPos);
  uint32_t c = hexToLong(inBuf, &inPos);
  if (g > 10000) {
    unitStatus |= 0x02;
    return;
  }
  uint8_t info[kInfoSize] = {0};
  info[1] = 0x40;
  wr16(info + 48, g);
  wr16(info + 50, static_cast<uint16_t>(c));
  // The event number depends on whether the full 32-bit count is 0; info holds its low 16 bits.
  raiseEvent(0, c == 0 ? 746 : 747, 1, info);
}

void subGroupCountQuery() {
  uint16_t g = hexToWord(inBuf, &inPos);
  if (g < 1 || g > 10000) {
    unitStatus |= 0x02;
    return;
  }
  outLongToHex(0);  // the validation code keeps the counts
}

// One table row. The length is made of 17 characters before the data, the data, and 5 for CRC and
// CR: the site key has 12 digits, so its row says 34, and 46 applies when authentication is on.
struct Command {
  uint8_t number;
  int minLength;  // whole line, CR included, without the authentication field
  bool exact;
  void (*run)();
};

// find returns the first row with the number. The rows with cmdNone are not idle: they give a
// known command a plain reply, where a missing row would set status 0x04.
const Command kCommands[] = {
    {0x01, 22, false, cmdNone},
    {0x02, 26, false, cmdAutoIdentify},
    {0x03, 31, false, cmdSelectAutoIdentify},
    {0x04, 32, false, cmdSetUnitAddress},
    {0x06, 22, false, cmdEnableAutoIdentify},
    {0x07, 22, false, cmdRestoreUnitParameters},
    {0x08, 22, false, cmdReset},
    {0x09, 22, false, cmdColdStart},
    {0x0A, 22, false, cmdUnitInformation},
    {0x0C, 34, true, cmdSetSiteKey},
    {0x0D, 25, false, cmdAuthenticationSwitch},
    {0x0E, 30, false, cmdGetChallenge},
    {0x0F, 34, false, configureRealTimeClock},
    {0x10, 22, false, cmdReadClock},
    {0x11, 22, false, cmdNoReply},
    {0x13, 23, false, cmdDefaultStatusLed},
    {0x16, 22, false, cmdReply00},
    {0x1A, 27, false, cmdStatusLed},
    {0x2E, 36, false, cmdSetParameterDate},
    {0x2F, 22, false, cmdReadParameterDate},
    {0x34, 30, false, cmdClearSiteKey},
    {0x3A, 34, false, cmdStatusLedLong},
    {0x3B, 22, false, cmdNone},
    {0x47, 22, false, cmdReply000000},
    {0x60, 22, false, cmdNetworkInformation},
    {0x93, 26, false, cmdResend},
    {0x94, 24, false, cmdFindTerminals},
    {0x95, 32, false, cmdAssignTerminal},
    {0x96, 32, false, cmdRemoveTerminal},
    {0x9A, 22, false, cmdResumePolling},
    {0x9B, 24, false, cmdPendingTerminals},
    {0x9C, 22, false, cmdTerminalModes},
    {0x9E, 35, false, cmdNone},
    {0x9F, 24, false, cmdZoneCountsRead},
    {0xA0, 42, false, cmdRunActions},
    {0xA4, 22, false, cmdStopPolling},
    {0xA5, 38, false, cmdSetLinkTimes},
    {0xA6, 22, false, cmdReadLinkTimes},
    {0xA7, 42, false, cmdDaylightSaving},
    {0xA8, 24, false, cmdTerminalMap},
    {0xAB, 22, false, cmdAlarmSummary},
    {0xB0, 22, false, cmdTerminalModes10},
    {0xB6, 24, false, cmdFallback},
    {0xB7, 36, false, cmdTagArming},
    {0xB8, 38, false, cmdMasterArming},
    {0xBA, 38, false, disarmAllZones},
    {0xE1, 22, false, cmdReply0000},
    {0xE2, 22, false, cmdBootMode},
    {0xE5, 22, false, cmdReply0000},
    {0xE6, 22, false, cmdReply0000},
    {0x25, 22, false, cmdNone}, {0x26, 22, false, cmdNone}, {0x29, 22, false, cmdNone},
    {0x2A, 22, false, cmdNone}, {0x36, 22, false, cmdNone}, {0x4F, 22, false, cmdNone},
    {0xA9, 22, false, cmdNone}, {0xB9, 22, false, cmdNone}, {0xBB, 22, false, cmdNone},
    {0xBC, 22, false, cmdNone}, {0xBD, 22, false, cmdNone}, {0xBF, 22, false, cmdNone},
    {0xC0, 22, false, cmdNone}, {0xE0, 22, false, cmdNone}, {0xE3, 22, false, cmdNone},
    {0xE4, 22, false, cmdNone},
};

// Sub-commands of 0xC7; lengths count the sub-command.
const Command kSubCommands[] = {
    {0x0F, 34, false, configureRealTimeClock},
    {0x80, 24, false, editSiteTable},
    {0x81, 24, false, subControllerRecord},
    {0x82, 24, false, editHolidayTable},
    {0x83, 24, false, editLocationTable},
    {0x84, 24, false, editZonesTable},
    {0x85, 24, false, editCZTable},
    {0x86, 24, false, editTerminalTable},
    {0x87, 24, false, editTMTable},
    {0x88, 24, false, editODTable},
    {0x89, 24, false, editIDTable},
    {0x8A, 24, false, editASETable},
    {0x8B, 24, false, editACTTable},
    {0x8C, 24, false, subLongMessages},
    {0x8D, 24, false, editDTPTable},
    {0x8E, 24, false, editTTATable},
    {0x8F, 24, false, editTAGTTable},
    {0x90, 24, false, editATPTable},
    {0x92, 24, false, editTagsTable},
    {0x91, 24, false, cmdNone},
    {0x97, 41, false, subClearLog},
    {0x98, 24, false, requestContrTransactions},
    {0x99, 28, false, requestTableData},
    {0x9D, 24, false, subApbNeutral},
    {0xA1, 34, false, subMasterZone},
    {0xA2, 34, false, updateZoneData},
    {0xAA, 34, false, updateCZdata},
    {0xAF, 40, false, updateTagZone},
    {0xB5, 24, false, editIPTable},
    {0xC8, 24, false, editMasterTable},
    {0xC9, 24, false, requestSQLdata},
    {0xCB, 26, false, subInjectTransaction},
    {0xCC, 24, false, requestContrTransactionsV2},
    {0xCD, 30, false, subGroupCountEvent},
    {0xCE, 26, false, subGroupCountQuery},
};

const Command* find(const Command* table, size_t n, uint8_t number) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].number == number) return &table[i];
  return nullptr;
}

bool lengthOk(const Command& c) {
  int want = c.minLength + (authenticate ? 12 : 0);
  bool ok = c.exact ? msgLen == want : msgLen >= want;
  if (!ok) unitStatus |= 0x02;
  return ok;
}

// Runs the authentication of the current command; true when it may run.
bool authenticated(uint8_t number) {
  if (!authenticate) return true;
  if (authType(number) == 1) return typeBauthenticationOk() != 0;
  // Kind C does not check the host; it answers the host's challenge, and the command then runs. If
  // the line is not for this unit alone, the field is skipped and the command is dropped.
  if (!forOwnAddress()) {
    inPos += 12;
    return false;
  }
  typeCauthentication();
  return true;
}
}  // namespace

uint8_t authType(uint8_t number) { return kAuth.kind[number]; }

// For handlers whose length depends on their data; minimum excludes the authentication field, as
// in the command tables.
int msgLenOk(int minimum) {
  if (msgLen >= minimum + (authenticate ? 12 : 0)) return 1;
  unitStatus |= 0x02;
  return 0;
}

int typeBauthenticationOk() {
  uint8_t field[6];
  readBytes(field, 6);
  // The field has been read, so inPos is past it, but a line for another address must not use up
  // the challenge.
  if (!forOwnAddress()) return 0;
  uint8_t expected[6];
  // The expected answer has to be computed before the next line replaces the challenge. The new
  // one goes out even after a mismatch, so each challenge serves one try and the host can go on
  // from the reply.
  responseCode(challenge, expected);
  setChallengeCode(challenge);
  outBytes(challenge, 6);
  bool ok = sameBytes(field, expected, 6);
  wipe(expected, 6);
  if (!ok) unitStatus |= 0x08;
  return ok ? 1 : 0;
}

void typeCauthentication() {
  uint8_t field[6], answer[6];
  readBytes(field, 6);
  responseCode(field, answer);
  outBytes(answer, 6);
}

// Mixes the fixed address with the configured constant; the same two inputs give the same code.
// The arithmetic relies on unsigned wrap-around, so the types must stay 32 bits wide.
uint32_t resetCode() {
  const uint32_t k = settings().resetCodeConstant;
  uint32_t x = rotl32(fixedAddress[0] ^ k, 13) * 0x9E3779B1u;
  x ^= x >> 16;
  x = (x + k) * 0x85EBCA6Bu;
  return x ^ (x >> 13);
}

void initialiseCommandProcessing() {
  autoIdRespond = 1;
  uint8_t key[6];
  upaSiteKey(key);
  seedSet = allZero(key, 6) ? 0 : 1;
  wipe(key, 6);
  authenticateMask.set();
  std::memset(challenge, 0, sizeof challenge);
  std::memset(challengeU, 0, sizeof challengeU);
  std::memset(responseU, 0, sizeof responseU);
  std::memset(challengeT, 0, sizeof challengeT);
  std::memset(responseT, 0, sizeof responseT);
  injectTrans = 0;
}

void processCommand() {
  inPos = 17;
  outPos = 17;
  // Broadcasts get no reply unless a handler clears this again.
  noResponse = globalAddress;
  authenticate = 0;
  handled = false;
  const Command* c = nullptr;
  uint8_t number = msgCommand;
  if (msgCommand == 0xC7) {
    if (msgLen < 24) {
      unitStatus |= 0x02;
    } else {
      number = hexToByte(inBuf, &inPos);
      // From here the sub-command stands in for the command, so it shares the kind and mask bit of
      // the plain command with the same number. Reading it moved inPos to 19, where its data or
      // authentication field starts.
      if (number >= 15 && number <= 206) c = find(kSubCommands, sizeof kSubCommands / sizeof *kSubCommands, number);
      if (!c) unitStatus |= 0x04;
    }
  } else {
    if (msgCommand >= 1 && msgCommand <= 230) c = find(kCommands, sizeof kCommands / sizeof *kCommands, number);
    if (!c) unitStatus |= 0x04;
  }
  if (c) {
    // Must be set before lengthOk, which adds the 12 digits of the field according to it.
    authenticate = seedSet && authType(number) != 0 && authenticateMask.test(number) ? 1 : 0;
    // A command that fails either check is not run, but the reply below still goes out with the
    // status bits that tell why.
    if (lengthOk(*c) && authenticated(number)) c->run();
  }
  if (handled) return;
  outBuf[outPos] = 0;
  sendResponse();
}

void configureRealTimeClock() {
  DateTime t;
  if (inPos == 17) {
    char digits[4] = {0};
    std::memcpy(digits, inBuf + inPos, 3);
    inPos += 3;
    t.year = hexToWordN(digits, 3);
    t.month = hexToNibble(inBuf, &inPos);
    t.day = hexToByte(inBuf, &inPos);
    t.hour = hexToByte(inBuf, &inPos);
    t.minute = hexToByte(inBuf, &inPos);
    t.second = hexToByte(inBuf, &inPos);
  } else {
    if (!need(19)) return;
    int64_t s = iso8601ToLongseconds(inBuf, &inPos);
    // 0 is taken as a text that could not be read, so the clock is left alone.
    if (s == 0) {
      unitStatus |= 0x02;
      return;
    }
    longToTime(s, &t);
  }
  if (writeRtc(t) != 1) {
    unitStatus |= 0x02;
    return;
  }
  // Keeps the tick's count one behind the second just set: 30 gives 29, and 0 wraps to 59 to stay
  // in 0 to 59.
  minuteTicks = static_cast<uint8_t>(t.second == 0 ? 59 : t.second - 1);
  setTerminalTime = 1;
}

void pingTerminals() { cmdFindTerminals(); }

// ---- authentication fields of the unit's own frames ----

void insertAuthentication(uint8_t, uint16_t command) {
  // Only the low byte selects the kind and the mask bit.
  uint8_t number = static_cast<uint8_t>(command & 0xFF);
  if (!seedSet || !authenticateMask.test(number)) return;
  if (authType(number) == 1) {
    uint8_t zero[6] = {0}, r[6];
    responseCode(zero, r);
    outBytes(r, 6);
  } else if (authType(number) == 2) {
    // A challenge of its own: the one the host holds stays valid.
    setChallengeCode(challengeU);
    outBytes(challengeU, 6);
    // Computes the answer this challenge calls for at once and keeps it in responseU, apart from
    // the host's own exchange.
    responseCode(challengeU, responseU);
  }
}

namespace {
void outTBytes(const uint8_t* b, int n) {
  // Writes whole digit pairs only and leaves the last 7 places of the buffer free.
  for (int i = 0; i < n && outPosT + 2 <= kOutBufTSize - 7; ++i) {
    byteToHex(outBufT + outPosT, b[i]);
    outPosT += 2;
  }
}
bool termAuth(uint8_t number) { return seedSet && authenticateMask.test(number) && authType(number) != 0; }
}  // namespace

// Kind B answers the challenge the terminal sent last, as stored by extractAuthenticationT or
// extractChallengeT. Kind C sends a fresh challenge and keeps the expected answer in responseT.
void insertAuthenticationT(uint8_t terminal, uint16_t command) {
  uint8_t number = static_cast<uint8_t>(command & 0xFF);
  if (terminal > kTerminals || !termAuth(number)) return;
  if (authType(number) == 1) {
    uint8_t r[6];
    responseCode(term[terminal].challenge, r);
    outTBytes(r, 6);
  } else {
    setChallengeCode(challengeT);
    outTBytes(challengeT, 6);
    responseCode(challengeT, responseT);
  }
}

int extractAuthenticationT(uint8_t terminal, uint16_t command) {
  uint8_t number = static_cast<uint8_t>(command & 0xFF);
  if (terminal > kTerminals || !termAuth(number)) return 1;
  const int end = msgLenT - 5;  // the CRC starts here
  if (authType(number) == 1) {
    // The terminal's next challenge is the last 12 digits before the CRC. A line too short to hold
    // them leaves the stored challenge as it is and is still accepted.
    if (end - 12 < 17) return 1;
    int pos = end - 12;
    for (int i = 0; i < 6; ++i) term[terminal].challenge[i] = hexToByte(inBufT, &pos);
    return 1;
  }
  // The answer sits at 17 to 28, so the line needs at least 34 characters; a shorter one counts as
  // a failed answer.
  if (end < 29) return 0;
  int pos = 17;
  uint8_t got[6];
  for (int i = 0; i < 6; ++i) got[i] = hexToByte(inBufT, &pos);
  return sameBytes(got, responseT, 6) ? 1 : 0;
}

// Swaps challenges in a terminal's line on its way to the host: the terminal's is stored, and the
// unit's own takes its place, so the host answers the unit. The CRC behind it is not updated here.
void extractChallengeT(uint8_t terminal, uint16_t command, char* line, int length) {
  uint8_t number = static_cast<uint8_t>(command & 0xFF);
  if (terminal > kTerminals || !termAuth(number) || authType(number) != 1) return;
  const int end = length - 5;
  if (end - 12 < 17) return;
  int pos = end - 12;
  for (int i = 0; i < 6; ++i) term[terminal].challenge[i] = hexToByte(line, &pos);
  setChallengeCode(challenge);
  for (int i = 0; i < 6; ++i) byteToHex(line + end - 12 + 2 * i, challenge[i]);
}

// The way back: the host's answer to the unit's challenge is checked and then replaced by the
// answer to the terminal's own challenge. The line needs 34 characters (17, the 12 digits, 5), and
// its CRC is not updated here.
void authenticatePassThrough(uint8_t terminal) {
  if (terminal > kTerminals || msgLen < 34) return;
  uint8_t number = msgCommand;
  if (!termAuth(number) || authType(number) != 1) return;
  int pos = 17;
  uint8_t field[6], expected[6];
  for (int i = 0; i < 6; ++i) field[i] = hexToByte(inBuf, &pos);
  responseCode(challenge, expected);
  if (!sameBytes(field, expected, 6)) return;  // the terminal refuses it
  uint8_t r[6];
  responseCode(term[terminal].challenge, r);
  for (int i = 0; i < 6; ++i) byteToHex(inBuf + 17 + 2 * i, r[i]);
  wipe(expected, 6);
}

}  // namespace brevane
