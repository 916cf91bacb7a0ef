/*
 * Keeps the controller's time base, countdowns, configuration and unit identity, and supplies
 * delay, hex, checksum and host authentication helpers. initialiseAux puts timerHandler on SIGALRM
 * every 10 ms; the handler runs registered hooks and derives the 100 ms and one-second steps from
 * its own counters. Ordinary code loads the timers and reads the flags the handler sets, which is
 * why the shared values are atomic. Arming timers end in expired flags that checkArming picks up
 * outside the signal handler, so the zone work itself does not run there.
 */
#include "brevane/xmAux.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "brevane/settings.h"
#include "brevane/xmPoll.h"
#include "brevane/xmUpa.h"
#include "platform/brevane/syslog.h"

namespace brevane {

Conf conf;
uint8_t macAddress[6] = {0};
// Set by setUnitIdentity from the hardware address; the second entry is the first plus one.
uint32_t fixedAddress[2] = {0, 1};

// Units differ between these counters: timerA, passThroughTimer and commsDiagsTimer move every 10
// ms, hostCommsTimer once a minute, and the other countdowns once a second. commsDiagsTimer and
// checkMainLoop count up, the rest of the timers down to 0.
std::atomic<int32_t> timerA{0};
std::atomic<int32_t> passThroughTimer{0};
std::atomic<int32_t> commsDiagsTimer{0};
std::atomic<int32_t> checkMainLoop{0};
std::atomic<int64_t> longSeconds{0};
std::atomic<uint8_t> minuteTicks{0};
std::atomic<int32_t> hostCommsTimer{0};
std::atomic<int32_t> checkDnsTimer{0};
std::atomic<int32_t> commsStatsTimer{0};
std::atomic<int32_t> fallbackTimer{0};
std::atomic<int32_t> transPendingTimer{0};
std::atomic<int32_t> offlineUpdateTimer{0};
std::atomic<uint8_t> setTerminalTime{0};
std::atomic<uint8_t> checkMinuteNow{0};
std::atomic<uint8_t> checkTTAs{0};
std::atomic<uint8_t> signalNoHostComms{0};
std::atomic<int> exitNow{0};

ArmTimer armTimer[kArmTimers];
// Upper bound of the zones with a running timer, so the one-second step need not scan the whole
// table. It is raised when a timer starts and lowered by the tick.
std::atomic<int32_t> maxArmTimers{0};

namespace {
constexpr int kMaxHooks = 8;
TickHook gHooks10[kMaxHooks] = {nullptr};
TickHook gHooks100[kMaxHooks] = {nullptr};
std::atomic<int> gHooks10Count{0};
std::atomic<int> gHooks100Count{0};
// Private sub-counters of the tick; only the handler touches them.
int gTenthTicks = 0;
int gSecondTicks = 0;
DelayHook gDelayHook;

template <typename T>
void countDown(std::atomic<T>& counter) {
  // A failed exchange reloads v, so a value stored by other code in between is respected rather
  // than overwritten. The counter stops at 0 and does not go negative.
  T v = counter.load();
  while (v > 0 && !counter.compare_exchange_weak(v, static_cast<T>(v - 1))) {
  }
}

// Counts a 16-bit arming timer down; true when it reached 0 in this step.
bool countDownArm(std::atomic<uint16_t>& counter) {
  uint16_t v = counter.load();
  while (v > 0) {
    // True only for the step from 1 to 0, so an idle timer resting at 0 does not report expiry
    // again every second.
    if (counter.compare_exchange_weak(v, static_cast<uint16_t>(v - 1))) return v == 1;
  }
  return false;
}

void writeStderr(const char* text) {
  size_t n = std::strlen(text);
  while (n > 0) {
    // write may take only part of the text, so the rest is sent in further rounds; an error ends
    // the attempt, since there is nowhere left to report it.
    ssize_t w = ::write(2, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

// Called once a second from the tick.
void oneSecond() {
  // The watchdog: twenty one-second steps in a row without the counter being reset end the
  // process.
  if (checkMainLoop.fetch_add(1) + 1 >= 20) {
    // Signal context: only async-signal-safe calls from here on.
    writeStderr("Fatal Error: main loop death.\n");
    platform::syslogLayer::logFromSignal(LOG_ERR, "Main loop death.");
    _exit(1);
  }
  int64_t s = longSeconds.fetch_add(1) + 1;
  // Asks for the terminals' time to be set once every 256 seconds.
  if ((s & 0xFF) == 0) setTerminalTime = 1;
  uint8_t m = static_cast<uint8_t>(minuteTicks.load() + 1);
  // minuteTicks runs 0..59; the sixtieth step resets it and does the once-a-minute work.
  if (m > 59) {
    minuteTicks = 0;
    checkMinuteNow = 2;
    checkTTAs = 1;
    int32_t h = hostCommsTimer.load();
    if (h > 0) {
      countDown(hostCommsTimer);
      // h is the value before the decrement, so the signal comes exactly when the timer runs out.
      // A timer loaded with 5 signals at the fifth minute boundary, and one already at 0 stays
      // silent.
      if (h == 1) signalNoHostComms = 1;
    }
  } else {
    minuteTicks = m;
  }
  countDown(checkDnsTimer);
  countDown(commsStatsTimer);
  countDown(fallbackTimer);
  countDown(transPendingTimer);
  countDown(offlineUpdateTimer);
  for (int i = 1; i <= kTerminals; ++i) countDown(term[i].pollTimer);
  int32_t top = maxArmTimers.load();
  if (top >= kArmTimers) top = kArmTimers - 1;
  for (int z = 1; z <= top; ++z) {
    ArmTimer& t = armTimer[z];
    if (countDownArm(t.armingDelay)) t.armingDelayExpired = 1;
    if (countDownArm(t.waitArmed)) t.waitArmedExpired = 1;
    if (countDownArm(t.waitDisarmed)) t.waitDisarmedExpired = 1;
  }
  int32_t z = maxArmTimers.load();
  // Lowers the bound past idle zones at the top. If zones 5 and 40 were running and 40 has
  // finished, the bound drops to 5; with none running it drops to 0.
  while (z > 0 && z < kArmTimers && armTimer[z].armingDelay == 0 && armTimer[z].waitArmed == 0 &&
         armTimer[z].waitDisarmed == 0) {
    --z;
  }
  if (z < kArmTimers) maxArmTimers = z;
}

void raiseMaxArm(int zone) {
  int32_t cur = maxArmTimers.load();
  // The bound is only ever raised here, so starting a timer on a low zone does not hide a higher
  // one still running.
  while (cur < zone && !maxArmTimers.compare_exchange_weak(cur, zone)) {
  }
}

bool parseMac(const std::string& text, uint8_t out[6]) {
  unsigned v[6];
  // The seventh conversion exists to fail: a result of exactly 6 means six groups and nothing
  // after them. out is written only then, so a bad text leaves it untouched.
  char tail = 0;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                  &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(v[i]);
  return true;
}

bool readInterfaceMac(const std::string& name, uint8_t out[6]) {
  // The name must leave room for a terminator, which comes from the zeroed structure, as memcpy
  // copies only the characters.
  if (name.size() >= IFNAMSIZ) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr {};
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  bool ok = ::ioctl(s, SIOCGIFHWADDR, &ifr) == 0;
  ::close(s);
  if (ok) std::memcpy(out, ifr.ifr_hwaddr.sa_data, 6);
  return ok;
}

inline uint8_t rotl8(uint8_t x, unsigned r) {
  r &= 7;
  return r == 0 ? x : static_cast<uint8_t>((x << r) | (x >> (8 - r)));
}
}  // namespace

// ---- configuration ----

int readConfigFile() {
  // Starts from the defaults, so a key absent from the file, or a missing file, does not keep a
  // value from an earlier read.
  conf = Conf{};
  const std::string& path = settings().configPath;
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) {
    platform::syslogLayer::log(LOG_ERR, "%s does not exist", path.c_str());
    return -1;
  }
  char raw[254];
  while (std::fgets(raw, sizeof raw, f)) {
    char line[254];
    size_t n = 0;
    // Blanks are dropped before matching, so "SafeIP = 1" is read like "SafeIP=1".
    for (size_t i = 0; raw[i] != 0; ++i)
      if (raw[i] != ' ' && raw[i] != '\t') line[n++] = raw[i];
    line[n] = 0;
    struct NumberKey {
      const char* key;
      int32_t* field;
    } numbers[] = {{"HostPortNo=", &conf.hostPort},
                   {"SafeIP=", &conf.safeIp},
                   {"TermToContPort=", &conf.termPort},
                   {"HostToContPort=", &conf.hostToContPort}};
    for (const auto& k : numbers) {
      if (const char* p = std::strstr(line, k.key)) {
        long long v = std::strtoll(p + std::strlen(k.key), nullptr, 10);
        // Values beyond 32 bits are held at the limit rather than wrapped: 5000000000 becomes
        // 2147483647.
        if (v > INT32_MAX) v = INT32_MAX;
        if (v < INT32_MIN) v = INT32_MIN;
        *k.field = static_cast<int32_t>(v);
      }
    }
    if (const char* p = std::strstr(line, "MqttHostname=")) {
      p += std::strlen("MqttHostname=");
      size_t i = 0;
      // A control or non-ASCII character ends the value like a separator.
      while (i < sizeof conf.mqttHostname - 1) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == 0 || c == '\n' || c == ',' || c == '\r' || c < 0x20 || c > 0x7E) break;
        conf.mqttHostname[i] = static_cast<char>(c);
        ++i;
      }
      conf.mqttHostname[i] = 0;
    }
  }
  std::fclose(f);
  return 0;
}

// ---- unit identity ----

std::string macText() {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", macAddress[0], macAddress[1], macAddress[2],
                macAddress[3], macAddress[4], macAddress[5]);
  return text;
}

void setUnitIdentity(const uint8_t mac[6]) {
  std::memcpy(macAddress, mac, 6);
  // The last four bytes of the hardware address: 00:11:22:33:44:55 gives 0x22334455 and
  // 0x22334456.
  fixedAddress[0] = (static_cast<uint32_t>(mac[2]) << 24) | (static_cast<uint32_t>(mac[3]) << 16) |
                    (static_cast<uint32_t>(mac[4]) << 8) | mac[5];
  fixedAddress[1] = fixedAddress[0] + 1u;
}

// ---- tick ----

bool addTickHook10ms(TickHook hook) {
  int n = gHooks10Count.load();
  if (n >= kMaxHooks) return false;
  // The slot is filled before the count is raised, so a tick arriving in between does not call an
  // empty entry. Hooks run in the signal handler and must keep to what is allowed there; a ninth
  // one is refused.
  gHooks10[n] = hook;
  gHooks10Count = n + 1;
  return true;
}

bool addTickHook100ms(TickHook hook) {
  int n = gHooks100Count.load();
  if (n >= kMaxHooks) return false;
  gHooks100[n] = hook;
  gHooks100Count = n + 1;
  return true;
}

void timerHandler(int) {
  int n10 = gHooks10Count.load();
  for (int i = 0; i < n10; ++i) gHooks10[i]();
  commsDiagsTimer.fetch_add(1);
  countDown(timerA);
  countDown(passThroughTimer);
  // Every tenth call passes this point, and every tenth of those passes the next check, which
  // gives 100 ms and 1 s.
  if (++gTenthTicks < 10) return;
  gTenthTicks = 0;
  int n100 = gHooks100Count.load();
  for (int i = 0; i < n100; ++i) gHooks100[i]();
  if (++gSecondTicks < 10) return;
  gSecondTicks = 0;
  oneSecond();
}

void startArmingDelayTimer(int zone, uint16_t seconds) {
  if (zone < 0 || zone >= kArmTimers) return;
  // Zero becomes one second, because expiry is noticed only on the step from 1 to 0 and a timer
  // set to 0 would never report it. The two starters below do the same.
  armTimer[zone].armingDelay = seconds ? seconds : 1;
  raiseMaxArm(zone);
}

void startWaitArmedTimer(int zone, uint16_t seconds) {
  if (zone < 0 || zone >= kArmTimers) return;
  armTimer[zone].waitArmed = seconds ? seconds : 1;
  raiseMaxArm(zone);
}

void startWaitDisarmedTimer(int zone, uint16_t seconds) {
  if (zone < 0 || zone >= kArmTimers) return;
  armTimer[zone].waitDisarmed = seconds ? seconds : 1;
  raiseMaxArm(zone);
}

void initialiseAux(bool startTick) {
  // Both flags are set at once so that the first pass acts on them without waiting for the tick to
  // raise them.
  setTerminalTime = 1;
  checkMinuteNow = 2;
  if (startTick) {
    struct sigaction sa {};
    sa.sa_handler = timerHandler;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART, a tick can make a blocking call return EINTR, so such calls have to be
    // retried, as the loops in usDelay and resetNow do.
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval it {};
    it.it_value.tv_usec = 10000;
    it.it_interval.tv_usec = 10000;
    setitimer(ITIMER_REAL, &it, nullptr);
  }
  uint8_t mac[6] = {0};
  const Settings& s = settings();
  if (!s.macOverride.empty()) {
    if (!parseMac(s.macOverride, mac)) {
      std::memset(mac, 0, sizeof mac);
      platform::syslogLayer::log(LOG_ERR, "Invalid hardware address %s", s.macOverride.c_str());
    }
  } else if (!readInterfaceMac(s.interfaceName, mac)) {
    std::memset(mac, 0, sizeof mac);
    platform::syslogLayer::log(LOG_ERR, "Cannot read the hardware address of %s", s.interfaceName.c_str());
  }
  setUnitIdentity(mac);
  // The seeded generator only paces the auto-identify answers; challenges
  // come from the cryptographic source.
  srandom(fixedAddress[0]);
}

void stopTick() {
  // A zero interval and value disarm the timer; the handler itself stays installed.
  struct itimerval it {};
  setitimer(ITIMER_REAL, &it, nullptr);
}

// Returns timers, flags and tick sub-counters to their start values. Registered hooks, the delay
// hook, the configuration and the unit identity are left as they are.
void resetAuxState() {
  timerA = 0;
  passThroughTimer = 0;
  commsDiagsTimer = 0;
  checkMainLoop = 0;
  longSeconds = 0;
  minuteTicks = 0;
  hostCommsTimer = 0;
  checkDnsTimer = 0;
  commsStatsTimer = 0;
  fallbackTimer = 0;
  transPendingTimer = 0;
  offlineUpdateTimer = 0;
  setTerminalTime = 0;
  checkMinuteNow = 0;
  checkTTAs = 0;
  signalNoHostComms = 0;
  exitNow = 0;
  for (auto& t : armTimer) {
    t.armingDelay = 0;
    t.armingDelayExpired = 0;
    t.terminal = 0;
    t.waitArmed = 0;
    t.waitDisarmed = 0;
    t.waitArmedExpired = 0;
    t.waitDisarmedExpired = 0;
    std::memset(t.info, 0, sizeof t.info);
  }
  maxArmTimers = 0;
  gTenthTicks = 0;
  gSecondTicks = 0;
}

// Holds the tick off the calling thread for the life of the object. The previous mask is saved and
// restored, rather than SIGALRM simply being unblocked, so scopes can be nested.
AlarmBlockedScope::AlarmBlockedScope() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &block, &old_);
}

AlarmBlockedScope::~AlarmBlockedScope() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

// ---- delays ----

void setDelayHook(DelayHook hook) { gDelayHook = std::move(hook); }

int usDelay(uint32_t microseconds) {
  if (gDelayHook) {
    gDelayHook(microseconds);
    return 0;
  }
  struct timespec req {};
  req.tv_sec = microseconds / 1000000u;
  req.tv_nsec = static_cast<long>(microseconds % 1000000u) * 1000;
  struct timespec rem {};
  // The tick interrupts the sleep about every 10 ms. Each round goes on with the time that
  // remained, so the total stays as asked; other errors are returned as errno.
  while (nanosleep(&req, &rem) != 0) {
    if (errno != EINTR) return errno;
    req = rem;
  }
  return 0;
}

int msDelay(uint32_t milliseconds) {
  if (gDelayHook) {
    gDelayHook(milliseconds * 1000u);
    return 0;
  }
  uint64_t us = static_cast<uint64_t>(milliseconds) * 1000u;
  while (us > 0) {
    // usDelay takes 32-bit microseconds, so long waits are cut up: 5000000 ms is 5000000000 us and
    // runs as five steps of 1000000000.
    uint32_t step = us > 1000000000u ? 1000000000u : static_cast<uint32_t>(us);
    int rc = usDelay(step);
    if (rc != 0) return rc;
    us -= step;
  }
  return 0;
}

// ---- hexadecimal text ----

uint8_t hexChToNibble(char c) {
  // Works for digits and both letter cases without a table: '7' is 0x37 and gives 7, while 'A'
  // (0x41) and 'a' (0x61) give 1 + 9 = 10. Other characters are not rejected but yield some
  // nibble, so callers must check the text themselves.
  unsigned v = static_cast<unsigned char>(c) & 0x0F;
  if (static_cast<unsigned char>(c) & 0x40) v += 9;
  return static_cast<uint8_t>(v & 0x0F);
}

namespace {
const char* startOf(const char* text, int* pos) { return pos ? text + *pos : text; }
uint64_t readDigits(const char* text, int* pos, int n) {
  const char* p = startOf(text, pos);
  uint64_t v = 0;
  // Reads exactly n characters without looking for a terminator, so the text must hold that many.
  // With a position given, it moves on by n, which lets successive calls walk through a message.
  for (int i = 0; i < n; ++i) v = (v << 4) | hexChToNibble(p[i]);
  if (pos) *pos += n;
  return v;
}
}  // namespace

uint8_t hexToNibble(const char* text, int* pos) { return static_cast<uint8_t>(readDigits(text, pos, 1)); }
uint8_t hexToByte(const char* text, int* pos) { return static_cast<uint8_t>(readDigits(text, pos, 2)); }
uint16_t hexToWord(const char* text, int* pos) { return static_cast<uint16_t>(readDigits(text, pos, 4)); }
uint32_t hexToLong(const char* text, int* pos) { return static_cast<uint32_t>(readDigits(text, pos, 8)); }

uint16_t hexToWordN(const char* text, int n) {
  if (n <= 1) n = 1;
  // Up to 16 digits are read but only the low 16 bits are kept, so "12345" with n = 5 gives
  // 0x2345. A count below 1 still reads one digit.
  return static_cast<uint16_t>(readDigits(text, nullptr, n > 16 ? 16 : n));
}

uint64_t hexToLongLongN(const char* text, int n) {
  if (n <= 0) return 0;
  return readDigits(text, nullptr, n > 16 ? 16 : n);
}

char nibbleToHexCh(unsigned v) { return "0123456789ABCDEF"[v & 0x0F]; }

void byteToHex(char* buffer, uint8_t v) {
  buffer[0] = nibbleToHexCh(v >> 4);
  buffer[1] = nibbleToHexCh(v);
}

void wordToHex(char* buffer, uint16_t v) { wordToHexN(buffer, v, 4); }

void longToHex(char* buffer, uint32_t v) {
  // Writes eight digits, high nibble first, and no terminator; the other writers here leave that
  // to the caller as well.
  for (int i = 0; i < 8; ++i) buffer[i] = nibbleToHexCh(v >> (4 * (7 - i)));
}

void wordToHexN(char* buffer, uint16_t v, int n) {
  for (int i = 0; i < n; ++i) {
    int shift = 4 * (n - 1 - i);
    // Positions beyond the word's four digits are filled with '0': 0xABCD gives "00ABCD" for n =
    // 6, and only "CD" for n = 2.
    buffer[i] = shift >= 16 ? '0' : nibbleToHexCh(static_cast<unsigned>(v) >> shift);
  }
}

uint32_t toLong(const uint8_t* b) {
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

// ---- CRC, checksum, bits ----

void addToCrc(uint8_t c, uint16_t* crc) {
  uint16_t v = *crc;
  // Takes the bits high first with polynomial 0x8005, starting from 0 in computeCrc and with no
  // final inversion. The single byte 0x01 gives 0x8005, as only its last bit differs from the
  // register's top bit.
  for (int bit = 7; bit >= 0; --bit) {
    bool top = (v & 0x8000) != 0;
    bool in = ((c >> bit) & 1) != 0;
    v = static_cast<uint16_t>(v << 1);
    if (top != in) v ^= 0x8005;
  }
  *crc = v;
}

uint16_t computeCrc(const uint8_t* data, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) addToCrc(data[i], &crc);
  return crc;
}

uint64_t calcChecksum(const uint8_t* first, const uint8_t* last) {
  // last is the final byte included in the sum, not one past it, so equal pointers add one byte.
  if (last < first) return 0;
  uint64_t sum = 0;
  for (const uint8_t* p = first; p <= last; ++p) sum += *p;
  return sum;
}

int bitState(unsigned n, uint64_t word) {
  // Bits are numbered from 1, and 0 means no bit: it reads as 0, and setBit and clrBit ignore it.
  // Numbers above 64 wrap, so 65 addresses bit 1.
  if (n == 0) return 0;
  return static_cast<int>((word >> ((n - 1) & 63)) & 1u);
}

void setBit(unsigned n, uint64_t* word) {
  if (n != 0) *word |= (uint64_t{1} << ((n - 1) & 63));
}

void clrBit(unsigned n, uint64_t* word) {
  if (n != 0) *word &= ~(uint64_t{1} << ((n - 1) & 63));
}

// ---- host authentication ----

void setChallengeCode(uint8_t* buffer) {
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop runs until all six
  // are filled.
  while (got < 6) {
    ssize_t n = getrandom(buffer + got, 6 - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No random source at all: refuse to hand out a predictable challenge.
      platform::syslogLayer::log(LOG_ERR, "No random source for the challenge");
      std::abort();
    }
  }
}

long pseudoRandom() { return random(); }

// byteConv: x = rotl8(b XOR k, 1 + i) + (k XOR 0xA5), k the key byte i.
uint8_t byteConvKey(uint8_t byte, int index, const uint8_t* key) {
  // Folds any index into 0..5, negative ones too: -1 becomes 5. For example, byte 0x03 with key
  // byte 0x01 at index 0 gives 0x02, rotated to 0x04, plus 0xA4, which is 0xA8.
  int i = ((index % 6) + 6) % 6;
  uint8_t k = key[i];
  return static_cast<uint8_t>(rotl8(static_cast<uint8_t>(byte ^ k), static_cast<unsigned>(1 + i)) + (k ^ 0xA5));
}

// responseCode: t[i] = byteConv(challenge[i], i), then two rounds of
// t[i] += rotl8(t[i-1], 3) XOR t[i+1] (indexes mod 6, i = 0..5 in order).
void responseCodeKey(const uint8_t* challenge, uint8_t* response, const uint8_t* key) {
  // The rounds work in place, so steps use values already changed in the same round; at i = 5 both
  // neighbours are new. Reordering the loop or using a second array would change the response.
  uint8_t t[6];
  for (int i = 0; i < 6; ++i) t[i] = byteConvKey(challenge[i], i, key);
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 6; ++i)
      t[i] = static_cast<uint8_t>(t[i] + (rotl8(t[(i + 5) % 6], 3) ^ t[(i + 1) % 6]));
  std::memcpy(response, t, 6);
}

uint8_t byteConv(uint8_t byte, int index) {
  uint8_t key[6] = {0};
  upaSiteKey(key);
  return byteConvKey(byte, index, key);
}

void responseCode(const uint8_t* challenge, uint8_t* response) {
  uint8_t key[6] = {0};
  upaSiteKey(key);
  responseCodeKey(challenge, response, key);
  std::memset(key, 0, sizeof key);
}

// ---- cold start ----

int resetNow() {
  // Runs the configured command without arguments or a shell and waits for it to end. The result
  // is its exit code, or -1 if it could not be started or was ended by a signal.
  std::string cmd = settings().rebootCommand;
  std::string path;
  if (!cmd.empty() && cmd[0] == '/') {
    path = cmd;
  } else if (cmd.find('/') == std::string::npos && !cmd.empty()) {
    // A bare name is looked up in the system directories only, never in PATH.
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
      std::string p = std::string(dir) + cmd;
      if (::access(p.c_str(), X_OK) == 0) {
        path = p;
        break;
      }
    }
  }
  // Also reached by a relative path containing a slash, which is not accepted, and by a bare name
  // not found in the listed directories.
  if (path.empty()) {
    platform::syslogLayer::log(LOG_ERR, "Cannot run %s", cmd.c_str());
    return -1;
  }
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    // _exit keeps the child from flushing the parent's buffered output a second time; the parent
    // then sees 127 as the result.
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace brevane
