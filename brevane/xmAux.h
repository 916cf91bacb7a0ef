// The service's spine helpers: configuration file, unit identity, the 10 ms
// tick with every counter it keeps, the watchdog, delays, hexadecimal text of the
// legacy protocol, CRC and checksum, bits, the keyed transform of the host
// authentication, the reboot command and the zone-arming timers.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace brevane {

// ---- configuration file (/etc/discoveryd.conf) ----
struct Conf {
  int32_t hostPort = 10002;        // HostPortNo
  int32_t safeIp = 0;              // SafeIP
  int32_t termPort = 10008;        // TermToContPort
  int32_t hostToContPort = 10002;  // HostToContPort
  char mqttHostname[100] = {0};    // MqttHostname; empty means "localhost"
};
extern Conf conf;

// Loads the defaults, then the file; -1 (defaults kept) when it cannot be opened.
int readConfigFile();

// ---- unit identity ----
extern uint8_t macAddress[6];
extern uint32_t fixedAddress[2];
// The hardware address as "aa:bb:cc:dd:ee:ff".
std::string macText();
// Sets macAddress and both fixed addresses.
void setUnitIdentity(const uint8_t mac[6]);

// ---- counters of the tick (10 ms, 1 s and 1 min units as named) ----
extern std::atomic<int32_t> timerA;            // 10 ms, count-down
extern std::atomic<int32_t> passThroughTimer;  // 10 ms, count-down
extern std::atomic<int32_t> commsDiagsTimer;   // 10 ms, free-running
extern std::atomic<int32_t> checkMainLoop;     // 1 s, watchdog
extern std::atomic<int64_t> longSeconds;       // local seconds since 1970
extern std::atomic<uint8_t> minuteTicks;       // 0..59
extern std::atomic<int32_t> hostCommsTimer;    // 1 min, count-down
extern std::atomic<int32_t> checkDnsTimer;     // 1 s, count-down
extern std::atomic<int32_t> commsStatsTimer;   // 1 s
extern std::atomic<int32_t> fallbackTimer;     // 1 s
extern std::atomic<int32_t> transPendingTimer;   // 1 s
extern std::atomic<int32_t> offlineUpdateTimer;  // 1 s
extern std::atomic<uint8_t> setTerminalTime;
extern std::atomic<uint8_t> checkMinuteNow;
extern std::atomic<uint8_t> checkTTAs;
extern std::atomic<uint8_t> signalNoHostComms;
extern std::atomic<int> exitNow;

// Zone arming timers, index = zone 0..64 (the tick serves 1..maxArmTimers).
struct ArmTimer {
  std::atomic<uint16_t> armingDelay{0};  // seconds
  std::atomic<uint8_t> armingDelayExpired{0};
  uint8_t terminal = 0;
  std::atomic<uint16_t> waitArmed{0};
  std::atomic<uint16_t> waitDisarmed{0};
  std::atomic<uint8_t> waitArmedExpired{0};
  std::atomic<uint8_t> waitDisarmedExpired{0};
  uint8_t info[120] = {0};
};
constexpr int kArmTimers = 65;
extern ArmTimer armTimer[kArmTimers];
extern std::atomic<int32_t> maxArmTimers;
void startArmingDelayTimer(int zone, uint16_t seconds);
void startWaitArmedTimer(int zone, uint16_t seconds);
void startWaitDisarmedTimer(int zone, uint16_t seconds);

// The SIGALRM handler (tests call it directly to step the tick).
void timerHandler(int signal);
// Steps that run on every tick (10 ms) or every 10th tick (100 ms), added by
// the modules that own them before the tick starts. Plain functions, signal-safe.
using TickHook = void (*)();
bool addTickHook10ms(TickHook hook);
bool addTickHook100ms(TickHook hook);

// Sets the flags, reads the unit identity, seeds the generator and, when
// startTick, starts the 10 ms tick on the calling thread's process.
void initialiseAux(bool startTick = true);
// Stops the tick (tests).
void stopTick();
// Every counter, flag and timer back to its initial value (tests).
void resetAuxState();

// Blocks the tick's SIGALRM in the calling thread for the life of the scope, so
// threads created inside it (receive threads, the broker client's network
// thread) never take the tick: only the main thread does.
class AlarmBlockedScope {
 public:
  AlarmBlockedScope();
  ~AlarmBlockedScope();
  AlarmBlockedScope(const AlarmBlockedScope&) = delete;
  AlarmBlockedScope& operator=(const AlarmBlockedScope&) = delete;

 private:
  sigset_t old_;
};

// ---- delays ----
int usDelay(uint32_t microseconds);
int msDelay(uint32_t milliseconds);
// Tests replace the sleeps: the hook gets the requested microseconds.
using DelayHook = std::function<void(uint32_t microseconds)>;
void setDelayHook(DelayHook hook);

// ---- hexadecimal text ----
uint8_t hexChToNibble(char c);
uint8_t hexToNibble(const char* text, int* pos = nullptr);
uint8_t hexToByte(const char* text, int* pos = nullptr);
uint16_t hexToWord(const char* text, int* pos = nullptr);
uint32_t hexToLong(const char* text, int* pos = nullptr);
uint16_t hexToWordN(const char* text, int n);
uint64_t hexToLongLongN(const char* text, int n);
char nibbleToHexCh(unsigned v);
void byteToHex(char* buffer, uint8_t v);
void wordToHex(char* buffer, uint16_t v);
void longToHex(char* buffer, uint32_t v);
void wordToHexN(char* buffer, uint16_t v, int n);
uint32_t toLong(const uint8_t* bytes);

// ---- CRC-16/BUYPASS, checksum, bits ----
void addToCrc(uint8_t c, uint16_t* crc);
uint16_t computeCrc(const uint8_t* data, size_t length);
uint64_t calcChecksum(const uint8_t* first, const uint8_t* last);
int bitState(unsigned n, uint64_t word);
void setBit(unsigned n, uint64_t* word);
void clrBit(unsigned n, uint64_t* word);

// ---- host authentication ----
// Six challenge bytes from the system's cryptographic random source.
void setChallengeCode(uint8_t* buffer);
// The seeded generator (seeded from the first fixed address); never for secrets.
long pseudoRandom();
// The keyed transform with the site key of upa; the key-taking forms serve
// tests and terminals.
uint8_t byteConv(uint8_t byte, int index);
void responseCode(const uint8_t* challenge, uint8_t* response);
uint8_t byteConvKey(uint8_t byte, int index, const uint8_t* key);
void responseCodeKey(const uint8_t* challenge, uint8_t* response, const uint8_t* key);

// Runs the cold-start command (settings().rebootCommand) through execv and
// waits for it; returns its exit status, or -1 when it could not be run.
int resetNow();

}  // namespace brevane
