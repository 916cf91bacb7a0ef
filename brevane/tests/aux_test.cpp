// Helpers of the service spine: hex text, CRC, bits, configuration file, unit
// identity, the tick and its watchdog, the keyed transform and the cold start.
#include <sys/stat.h>
#include <sys/time.h>

#include <csignal>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "brevane/xmAux.h"
#include "brevane/xmMqtt.h"
#include "brevane/xmPoll.h"
#include "fixture.h"
#include "platform/brevane/syslog.h"

namespace brevane {
namespace READER_UNITY_ID {
namespace {

using test::ServiceTest;

// The length comes from the string, so the CRC covers the text alone and no terminating zero.
uint16_t crcOf(const std::string& s) {
  return computeCrc(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Crc, BuypassCheckValueAndEmpty) {
  EXPECT_EQ(crcOf("123456789"), 0xFEE8);  // CRC-16/BUYPASS check value
  // Null is allowed together with length 0 and gives 0, so the pointer must not be read in that
  // case.
  EXPECT_EQ(computeCrc(nullptr, 0), 0);
}

// The CRC covers the leading '@' or '%' and all text that follows, up to the CRC digits
// themselves.
TEST(Crc, FrameExamplesOfTheProtocol) {
  // Clock request of the gateway and the unit's first reply.
  EXPECT_EQ(crcOf("@0100010100000110"), 0xBCBA);
  EXPECT_EQ(crcOf("%01000101000001017E540F0A1E00"), 0xB2BE);
}

TEST(Hex, ReadsBothCasesWritesUpperCase) {
  EXPECT_EQ(hexToByte("a5"), 0xA5);
  EXPECT_EQ(hexToByte("A5"), 0xA5);
  char out[3] = {0};
  byteToHex(out, 0xA5);
  EXPECT_STREQ(out, "A5");
  // hexToWord reads four digits starting at pos and moves pos past them, here from 2 to 6, so that
  // calls can follow one another along a frame.
  int pos = 2;
  EXPECT_EQ(hexToWord("xx12Ab", &pos), 0x12AB);
  EXPECT_EQ(pos, 6);
  EXPECT_EQ(hexToLong("DEADbeef"), 0xDEADBEEFu);
  // The count limits the digits read: 3 digits of FFFF1 give 0xFFF. A count of 0 still reads one
  // digit here, whereas hexToLongLongN gives 0 for it.
  EXPECT_EQ(hexToWordN("FFFF1", 3), 0xFFF);
  EXPECT_EQ(hexToWordN("7", 0), 7);
  // Twenty digits are asked for, but reading stops at 16, which fill the 64 bits. The trailing 01
  // is therefore not shifted in.
  EXPECT_EQ(hexToLongLongN("0123456789ABCDEF01", 20), 0x0123456789ABCDEFull);
  EXPECT_EQ(hexToLongLongN("12", 0), 0u);
  char w[9] = {0};
  // A count below four keeps the low digits: 0xABCD with 3 gives BCD and loses the A.
  wordToHexN(w, 0xABCD, 3);
  EXPECT_STREQ(w, "BCD");
  longToHex(w, 0x0012ABCD);
  EXPECT_STREQ(w, "0012ABCD");
  // The first byte is the most significant, whatever the byte order of the machine.
  const uint8_t bytes[4] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(toLong(bytes), 0x12345678u);
}

TEST(Hex, OtherCharactersGiveTheRuleValueWithoutReadingFurther) {
  // 'G' is 0x47: low bits 7 plus 9, kept to a nibble.
  EXPECT_EQ(hexChToNibble('G'), 0);
  // '9' is 0x39 and gives its low bits, 9. 'f' is 0x66, so 6 plus 9 makes 15.
  EXPECT_EQ(hexChToNibble('9'), 9);
  EXPECT_EQ(hexChToNibble('f'), 15);
}

// Bit n lives at position n - 1, so 64 is the top bit. Number 0 means no bit: setting it changes
// nothing and reading it gives 0. Numbers above 64 wrap, so 65 is the same bit as 1.
TEST(Bits, NumberedFromOneModulo64) {
  uint64_t w = 0;
  setBit(0, &w);
  EXPECT_EQ(w, 0u);
  setBit(64, &w);
  EXPECT_EQ(bitState(64, w), 1);
  EXPECT_EQ(w, 1ull << 63);
  setBit(1, &w);
  EXPECT_EQ(bitState(65, w), 1);  // 65 reads bit 0
  EXPECT_EQ(bitState(0, w), 0);
  clrBit(65, &w);
  EXPECT_EQ(w, 1ull << 63);
}

// The second pointer is the last byte to add, not one past it: 1 + 2 + 250 + 7 = 260, which also
// shows that the sum is wider than a byte. An end before the start means an empty range and gives
// 0.
TEST(Checksum, InclusiveRangeAndEmpty) {
  const uint8_t b[4] = {1, 2, 250, 7};
  EXPECT_EQ(calcChecksum(b, b + 3), 260u);
  EXPECT_EQ(calcChecksum(b + 2, b + 1), 0u);
}

// The last four bytes of the hardware address form the first fixed address, and the second is that
// number plus one. The addition carries across bytes: 0x223344FF is followed by 0x22334500.
TEST(Identity, FixedAddressesFromTheHardwareAddress) {
  const uint8_t a[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  setUnitIdentity(a);
  EXPECT_EQ(fixedAddress[0], 0x22334455u);
  EXPECT_EQ(fixedAddress[1], 0x22334456u);
  EXPECT_EQ(macText(), "00:11:22:33:44:55");
  const uint8_t b[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xFF};
  setUnitIdentity(b);
  EXPECT_EQ(fixedAddress[0], 0x223344FFu);
  EXPECT_EQ(fixedAddress[1], 0x22334500u);
  const uint8_t c[6] = {0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  setUnitIdentity(c);
  EXPECT_EQ(fixedAddress[1], 0u);  // modulo 2^32
}

class AuxTest : public ServiceTest {};

TEST_F(AuxTest, MissingInterfaceGivesZeroAddressAndAnError) {
  // The override has to be emptied, or the address would come from it and the interface would not
  // be looked up.
  settings_.macOverride.clear();
  settings_.interfaceName = "nosuchif0";
  setSettings(settings_);
  initialiseAux(false);
  EXPECT_EQ(macText(), "00:00:00:00:00:00");
  EXPECT_EQ(fixedAddress[0], 0u);
  EXPECT_TRUE(logged("nosuchif0"));
}

TEST_F(AuxTest, NoConfigurationFileKeepsTheDefaults) {
  // A missing file is reported by -1, and the values checked below are the defaults that stay in
  // force.
  EXPECT_EQ(readConfigFile(), -1);
  EXPECT_EQ(conf.hostPort, 10002);
  EXPECT_EQ(conf.termPort, 10008);
  EXPECT_EQ(conf.hostToContPort, 10002);
  EXPECT_EQ(conf.safeIp, 0);
  EXPECT_EQ(brokerHostname(), "localhost");
  EXPECT_TRUE(logged(settings_.configPath + " does not exist"));
}

// Commas part entries as newlines do, blanks around and inside values are dropped, and the last of
// two equal keys wins. Text that is no number gives 0 rather than the default, and too large a
// number is held at 2147483647. A leading '#' does not disable an entry. A host name ends at the
// first control or non-ASCII byte.
TEST_F(AuxTest, ConfigurationLines) {
  struct Case {
    const char* text;
    int hostPort, safeIp, termPort, hostToCont;
    std::string broker;
  } cases[] = {
      {" HostPortNo = 2000 \n", 2000, 0, 10008, 10002, ""},
      {"\tTermToContPort\t=\t3000\t\n", 10002, 0, 3000, 10002, ""},
      {"HostPortNo=1,SafeIP=1\n", 1, 1, 10008, 10002, ""},
      {"HostPortNo=5\nHostPortNo=6\n", 6, 0, 10008, 10002, ""},
      {"HostToContPort=abc\n", 10002, 0, 10008, 0, ""},
      {"HostPortNo=99999999999\n", 2147483647, 0, 10008, 10002, ""},
      {"unknown line\n#HostPortNo=7\n", 7, 0, 10008, 10002, ""},
      {"MqttHostname=broker.local,HostPortNo=9\n", 9, 0, 10008, 10002, "broker.local"},
      {"MqttHostname = my host\r\n", 10002, 0, 10008, 10002, "myhost"},
      {"MqttHostname=ab\x01" "cd\n", 10002, 0, 10008, 10002, "ab"},
      {"MqttHostname=ab\xC3\xA9\n", 10002, 0, 10008, 10002, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeConfig(c.text);
    // Each case expects defaults for the keys it leaves out, so nothing may remain from the case
    // before: the second one needs hostPort 10002 again after the first has read 2000.
    ASSERT_EQ(readConfigFile(), 0);
    EXPECT_EQ(conf.hostPort, c.hostPort);
    EXPECT_EQ(conf.safeIp, c.safeIp);
    EXPECT_EQ(conf.termPort, c.termPort);
    EXPECT_EQ(conf.hostToContPort, c.hostToCont);
    EXPECT_EQ(std::string(conf.mqttHostname), c.broker);
    // An empty name stays empty in conf; the fallback to localhost is made only when
    // brokerHostname is asked.
    EXPECT_EQ(brokerHostname(), c.broker.empty() ? "localhost" : c.broker);
  }
}

TEST_F(AuxTest, BrokerNameIsCutTo99Characters) {
  writeConfig("MqttHostname=" + std::string(120, 'h') + "\n");
  ASSERT_EQ(readConfigFile(), 0);
  EXPECT_EQ(std::string(conf.mqttHostname), std::string(99, 'h'));
}

TEST_F(AuxTest, OverlongLineIsReadInPiecesWithoutOverflow) {
  // The key starts at offset 4 * 253 = 1012, so reads of 253 characters would find it whole at the
  // start of the fifth piece. The 600 blanks make the rest of the line overlong too.
  writeConfig(std::string(4 * 253, 'x') + "HostPortNo=42" + std::string(600, ' ') + "\n");
  ASSERT_EQ(readConfigFile(), 0);
  EXPECT_EQ(conf.hostPort, 42);
}

// Steps the tick by `seconds` seconds, feeding the watchdog like the loop.
void stepSeconds(int seconds) {
  // A second is 100 ticks. Clearing checkMainLoop before each one keeps long runs from ending in
  // the watchdog's exit.
  for (int s = 0; s < seconds; ++s) {
    checkMainLoop = 0;
    for (int t = 0; t < 100; ++t) timerHandler(SIGALRM);
  }
}

TEST_F(AuxTest, MinuteTicksWrapOncePerMinute) {
  int wraps = 0;
  for (int s = 0; s < 180; ++s) {
    // The flags are cleared before each second, so the values checked at a wrap were set during
    // that very second.
    checkMinuteNow = 0;
    checkTTAs = 0;
    stepSeconds(1);
    if (minuteTicks == 0) {
      ++wraps;
      EXPECT_EQ(checkMinuteNow, 2);
      EXPECT_EQ(checkTTAs, 1);
    }
  }
  EXPECT_EQ(wraps, 3);
}

TEST_F(AuxTest, TerminalTimeFlagEvery256Seconds) {
  int sets = 0;
  // 768 seconds are three periods of 256, so the count of 3 holds wherever the first period
  // begins.
  for (int s = 0; s < 768; ++s) {
    setTerminalTime = 0;
    stepSeconds(1);
    if (setTerminalTime) ++sets;
  }
  EXPECT_EQ(sets, 3);
  EXPECT_EQ(longSeconds, 768);
}

TEST_F(AuxTest, CountDownsStopAtZero) {
  timerA = 3;
  passThroughTimer = 1;
  // These timers move with each tick, not each second: five ticks take 3 and 1 down to 0, where
  // they stay, while commsDiagsTimer counts up to 5.
  for (int i = 0; i < 5; ++i) timerHandler(SIGALRM);
  EXPECT_EQ(timerA, 0);
  EXPECT_EQ(passThroughTimer, 0);
  EXPECT_EQ(commsDiagsTimer, 5);
  checkDnsTimer = 2;
  // Index 64 makes sure that the tick's walk over the terminals includes that entry.
  term[64].pollTimer = 1;
  stepSeconds(3);
  EXPECT_EQ(checkDnsTimer, 0);
  EXPECT_EQ(term[64].pollTimer, 0);
}

// This timer counts minutes. The signal belongs to the step from 1 to 0 and must not be raised at
// the first minute.
TEST_F(AuxTest, HostCommsTimerSignalsAtZero) {
  hostCommsTimer = 2;
  stepSeconds(60);
  EXPECT_EQ(hostCommsTimer, 1);
  EXPECT_EQ(signalNoHostComms, 0);
  stepSeconds(60);
  EXPECT_EQ(hostCommsTimer, 0);
  EXPECT_EQ(signalNoHostComms, 1);
}

// A wait of zero seconds still expires through the tick, at the next second, instead of being
// taken as not running. maxArmTimers rises to the zone started and returns to 0 when no timer is
// left.
TEST_F(AuxTest, WaitArmedZeroSecondsExpiresAtTheNextSecond) {
  startWaitArmedTimer(3, 0);
  EXPECT_EQ(armTimer[3].waitArmed, 1);
  EXPECT_EQ(maxArmTimers, 3);
  stepSeconds(1);
  EXPECT_EQ(armTimer[3].waitArmedExpired, 1);
  EXPECT_EQ(maxArmTimers, 0);
}

// maxArmTimers is the highest zone with a running timer. When zone 5 runs out it falls to 2, not
// to 0, since zone 2 still has two seconds to go and must go on being counted down.
TEST_F(AuxTest, MaxArmTimersFallsBackOnceEveryZoneRanOut) {
  startArmingDelayTimer(2, 3);
  startWaitDisarmedTimer(5, 1);
  EXPECT_EQ(maxArmTimers, 5);
  stepSeconds(1);
  EXPECT_EQ(armTimer[5].waitDisarmedExpired, 1);
  EXPECT_EQ(maxArmTimers, 2);
  stepSeconds(2);
  EXPECT_EQ(armTimer[2].armingDelayExpired, 1);
  EXPECT_EQ(maxArmTimers, 0);
}

TEST_F(AuxTest, WatchdogEndsTheProcessAfter20SecondsWithoutAPass) {
  // The statement runs in a child process, so neither the exit nor the changed syslog setup
  // reaches the other tests. The expected text begins with the line printed at 19 s, which proves
  // that the exit came later.
  EXPECT_EXIT(
      {
        // The syslog line is mirrored to standard error to be seen here.
        platform::syslogLayer::setCapture({});
        platform::syslogLayer::setMirrorToStderr(true);
        for (int t = 0; t < 19 * 100; ++t) timerHandler(SIGALRM);
        std::fprintf(stderr, "alive at 19 s\n");
        for (int t = 0; t < 100; ++t) timerHandler(SIGALRM);
      },
      ::testing::ExitedWithCode(1), "alive at 19 s\nFatal Error: main loop death.\n<3> Main loop death.");
}

TEST_F(AuxTest, APassEvery19SecondsKeepsTheWatchdogQuiet) {
  for (int round = 0; round < 5; ++round) {
    // The main loop's part is played by this one reset per round. In all 95 seconds pass, but the
    // count never gets beyond 19, one short of the limit.
    checkMainLoop = 0;
    for (int t = 0; t < 19 * 100; ++t) timerHandler(SIGALRM);
  }
  EXPECT_EQ(checkMainLoop, 19);
}

TEST(Delay, SleepsAtLeastTheTimeAndResumesAfterSignals) {
  struct sigaction sa {};
  // The handler does nothing but must be there, because the default action of SIGALRM ends the
  // process.
  sa.sa_handler = [](int) {};
  sigaction(SIGALRM, &sa, nullptr);
  struct itimerval it {};
  it.it_value.tv_usec = 1000;
  it.it_interval.tv_usec = 1000;
  // A signal each millisecond interrupts the sleep many times over, so msDelay reaches 30 ms only
  // if it goes on with the time left.
  setitimer(ITIMER_REAL, &it, nullptr);
  struct timespec a {}, b {};
  clock_gettime(CLOCK_MONOTONIC, &a);
  EXPECT_EQ(msDelay(30), 0);
  clock_gettime(CLOCK_MONOTONIC, &b);
  struct itimerval off {};
  setitimer(ITIMER_REAL, &off, nullptr);
  double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
  EXPECT_GE(ms, 30.0);
}

TEST(Authentication, ByteConvIsInvertibleForEveryKeyByte) {
  const uint8_t key[6] = {0x00, 0xFF, 0x5A, 0x13, 0x80, 0x01};
  for (int i = 0; i < 6; ++i) {
    std::set<uint8_t> seen;
    // 256 different results for 256 inputs mean that no two bytes share a result, so the step
    // loses nothing. It is checked for each index, as the key byte used depends on it.
    for (int b = 0; b < 256; ++b) seen.insert(byteConvKey(static_cast<uint8_t>(b), i, key));
    EXPECT_EQ(seen.size(), 256u) << "index " << i;
  }
}

TEST(Authentication, ResponseDependsOnEveryKeyAndChallengeBit) {
  const uint8_t key[6] = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB};
  const uint8_t challenge[6] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA};
  uint8_t base[6];
  responseCodeKey(challenge, base, key);
  for (int bit = 0; bit < 48; ++bit) {
    uint8_t k[6], c[6], r[6];
    std::memcpy(k, key, 6);
    // bit / 8 picks the byte and bit % 8 the bit within it: 13 flips 0x20 in byte 1. Key and
    // challenge are copied afresh each time, so exactly one bit differs from the base.
    k[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    responseCodeKey(challenge, r, k);
    EXPECT_NE(std::memcmp(r, base, 6), 0) << "key bit " << bit;
    std::memcpy(c, challenge, 6);
    c[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    responseCodeKey(c, r, key);
    EXPECT_NE(std::memcmp(r, base, 6), 0) << "challenge bit " << bit;
  }
}

TEST(Authentication, EveryResponseByteDependsOnEveryChallengeByte) {
  const uint8_t key[6] = {1, 2, 3, 4, 5, 6};
  const uint8_t challenge[6] = {9, 8, 7, 6, 5, 4};
  uint8_t base[6];
  responseCodeKey(challenge, base, key);
  for (int i = 0; i < 6; ++i) {
    uint8_t c[6], r[6];
    std::memcpy(c, challenge, 6);
    c[i] ^= 0x01;
    responseCodeKey(c, r, key);
    // This asks more than the test before: one flipped bit must change all six response bytes, not
    // just some part of the response.
    for (int j = 0; j < 6; ++j) EXPECT_NE(r[j], base[j]) << "challenge byte " << i << " response byte " << j;
  }
}

TEST(Authentication, ChallengesComeFromTheRandomSourceNotTheSeed) {
  // The seeded generator repeats after the same seed; challenges must not.
  srandom(0x22334455u);
  uint8_t a[6], b[6];
  setChallengeCode(a);
  srandom(0x22334455u);
  setChallengeCode(b);
  EXPECT_NE(std::memcmp(a, b, 6), 0);
}

TEST_F(AuxTest, ColdStartRunsTheConfiguredCommandWithoutAShell) {
  std::string marker = dir_.file("rebooted");
  std::string script = dir_.file("fake-reboot");
  {
    // The inner block closes the file before it is run; a script still open for writing could be
    // incomplete or refused by the system.
    std::ofstream f(script);
    f << "#!/bin/sh\necho run > '" << marker << "'\nexit 3\n";
  }
  ::chmod(script.c_str(), 0700);
  settings_.rebootCommand = script;
  setSettings(settings_);
  // The script's own exit status comes back, so 3 shows that it ran to its end.
  EXPECT_EQ(resetNow(), 3);
  std::ifstream in(marker);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "run");
}

TEST_F(AuxTest, ColdStartRefusesARelativeCommand) {
  settings_.rebootCommand = "bin/../reboot; touch x";
  setSettings(settings_);
  // A command that does not start at the root is turned down before anything runs, and -1 sets
  // this apart from an exit status.
  EXPECT_EQ(resetNow(), -1);
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane
