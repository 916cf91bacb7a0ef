// The control panel on a pty bus against simulated peripherals: discovery and the rate search,
// the poll thread, the command operations, the secure-channel policy and the secure channel,
// with frames checked against the OSDP standard's examples.
#include "osdp_cp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "cp_bus.h"
#include "osdp_cp_comms.h"
#include "reply_clock.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

using varneltest::hex;
using Bytes = std::vector<uint8_t>;
using osdpsim::Script;
using varneltest::scripted;
using varneltest::scriptedFrame;
using varneltest::scriptedReply;

// Takes the rate as a termios constant such as B38400, whereas Discovery, Comset and setBaud take
// a plain number such as 38400. The two must not be mixed when a test sets up both sides.
osdpsim::Device device(uint8_t address, speed_t speed = B115200) {
  osdpsim::Device d;
  d.address = address;
  d.speed = speed;
  return d;
}

// Reply timeout in milliseconds passed to the panel's operations; the poll thread test also uses
// it as the limit for its own wait.
constexpr int kReplyMs = 5000;

// Member order matters: `clock` is declared before `bus`, so it is in place before the bus is
// built and goes only after the bus has been torn down.
class ControlPanelBus : public ::testing::Test {
 protected:
  // The standard's example: a device at address 1 found at 115200, with CRC and the secure
  // channel, whitelisted and moved to the configured rate; its sequence is then 3.
  void discover() {
    bus.sim().add(device(1));
    ControlPanel::Discovery(1, 1, 115200, kReplyMs, true);
    // Drops the discovery traffic, so a test's counts and indexes, such as `lines().at(0)`, start
    // at its own first command.
    bus.sim().clearReceived();
  }
  std::vector<Bytes> lines() { return bus.lines(); }
  std::vector<osdpsim::Received> received() { return bus.sim().received(); }
  // Runs an exchange in which the commands that `silent` picks out of what the simulator
  // received go unanswered: the panel's wait for each of them is ended as it comes, and no other.
  template <class Call>
  auto unanswered(std::function<bool(const osdpsim::Received&)> silent, Call call) {
    // The count is taken afresh over the whole log at every call, so matching commands left from
    // before the exchange count too, and the log must not be cleared while `call` runs.
    return varneltest::ReplyClock::whileUnanswered(
        [this, silent] {
          size_t n = 0;
          for (const auto& r : received()) n += silent(r) ? 1 : 0;
          return n;
        },
        call);
  }
  static bool any(const osdpsim::Received&) { return true; }

  // The panel's waits stand until a test ends them: a reply it expects is never given up for late.
  varneltest::ReplyClock clock;
  varneltest::CpBus bus;
};

TEST_F(ControlPanelBus, DiscoveryAtAFixedRateFramesAsTheStandardShows) {
  bus.sim().add(device(1));
  // An ACK from address 1 (0x81 is 1 with the reply bit) at sequence 0, closed by a checksum: the
  // bytes before it add up to 0x1B modulo 256, and 0x1B + 0xE5 gives 0.
  bus.sim().script(1, scriptedFrame("53 81 07 00 00 40 E5", osdp_POLL));
  // Two capability triplets, 08 01 00 and 09 01 01. They are what turns on useCRC and
  // isSecureChannelSupported below; the second test with 8 0 0 and 9 0 0 turns both off.
  bus.sim().script(1, scriptedFrame("53 81 0D 00 01 46 08 01 00 09 01 01 C4", osdp_CAP));
  ControlPanel::Discovery(1, 1, 115200, kReplyMs, true);
  const auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], hex("FF FF 53 01 07 00 00 60 45"));
  EXPECT_EQ(l[1], hex("FF FF 53 01 08 00 01 62 00 41"));
  // The first frame to end in a CRC: control 06 is sequence 2 plus the CRC bit 04, set once the
  // capabilities are known. The data are address 01 and the rate low byte first, 00 C2 01 00 =
  // 0x0001C200 = 115200. Sequences 0, 1 and 2 are then used, which leaves 3 for the next command.
  EXPECT_EQ(l[2], hex("FF FF 53 01 0D 00 06 6E 01 00 C2 01 00 01 DF"));
  auto pd = bus.device(1);
  EXPECT_TRUE(pd->isDiscovered());
  EXPECT_FALSE(pd->isBlacklisted());
  EXPECT_TRUE(pd->useCRC());
  EXPECT_TRUE(pd->isSecureChannelSupported());
  EXPECT_EQ(pd->getBaud(), 115200u);
  EXPECT_EQ(pd->getSequenceNumber(), 3);
  EXPECT_EQ(PDTable::allDiscovered().size(), 1u);
}

TEST_F(ControlPanelBus, PollThreadRaisesTheRawCardHookWithRightAlignedBits) {
  discover();
  struct Card {
    int address = -1, reader = -1, format = -1, bits = -1;
    Bytes data;
  };
  // Static, so that the hook's lambda reaches them without a capture; being static they also
  // outlive a run, hence the reset before the hook is set.
  static std::atomic<bool> got{false};
  static Card card;
  got = false;
  ControlPanel::callback_raw_card_data = [](uint8_t a, uint8_t r, uint8_t f, uint16_t b, const Bytes& d) {
    card = Card{a, r, f, b, d};
    // Set last: the test thread waits on this flag, so the card must be complete before it turns
    // true.
    got = true;
  };
  // Control 07 is sequence 3 with CRC, matching the state discover() leaves. 1A 00 announces 26
  // bits in the four bytes AA F3 7B C0; 32 - 26 = 6 padding bits are shifted out, and 0xAAF37BC0
  // >> 6 = 0x02ABCDEF.
  bus.sim().script(1, scriptedFrame("53 81 10 00 07 50 00 00 1A 00 AA F3 7B C0 19 74", osdp_POLL));
  std::atomic<bool> stop{false};
  std::thread poller(ControlPanel::Poller, std::ref(stop));
  testsupport::waitUntil([] { return got.load(); }, kReplyMs);
  stop = true;
  // Joined before the hook is cleared, so the poller cannot be calling it at that moment. The
  // ASSERT follows both steps: if it returned early with the thread still joinable, the thread's
  // destructor would end the process.
  poller.join();
  ControlPanel::callback_raw_card_data = nullptr;
  ASSERT_TRUE(got);
  EXPECT_EQ(lines().at(0), hex("FF FF 53 01 08 00 07 60 E9 55"));
  EXPECT_EQ(card.address, 1);
  EXPECT_EQ(card.reader, 0);
  EXPECT_EQ(card.format, 0);
  EXPECT_EQ(card.bits, 26);
  EXPECT_EQ(card.data, hex("02 AB CD EF"));
}

TEST_F(ControlPanelBus, RateSearchFindsADeviceAt38400AfterOneSilentProbe) {
  bus.sim().add(device(1, B38400));
  // Rate 0 asks for the search. Commands at any rate but 38400 are the ones to go unanswered, so
  // only the wait after the 115200 probe is cut short.
  unanswered([](const osdpsim::Received& r) { return r.speed != B38400; },
             [] { ControlPanel::Discovery(1, 1, 0, kReplyMs, false); });
  const auto r = received();
  // Probe, probe, capabilities: without auto_whitelist no COMSET follows, and the device stays at
  // the rate where it was found.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].code, osdp_POLL);
  EXPECT_EQ(r[0].speed, static_cast<speed_t>(B115200));
  EXPECT_EQ(r[1].code, osdp_POLL);
  EXPECT_EQ(r[1].speed, static_cast<speed_t>(B38400));
  EXPECT_EQ(r[2].code, osdp_CAP);
  auto pd = bus.device(1);
  EXPECT_EQ(pd->getBaud(), 38400u);
  EXPECT_TRUE(pd->isDiscovered());
  EXPECT_TRUE(pd->isBlacklisted()) << "not whitelisted without auto_whitelist";
}

TEST_F(ControlPanelBus, RateSearchRetriesANakWithinItsBudget) {
  bus.sim().add(device(1, B9600));
  // Heard at 9600 only, answering NAK five times: the budget of 4 repeats runs out at 9600.
  for (int i = 0; i < 5; ++i) bus.sim().script(1, scripted(Script::NAK, osdp_POLL, {0x03}));
  unanswered([](const osdpsim::Received& r) { return r.speed != B9600; },
             [] { ControlPanel::Discovery(1, 1, 0, kReplyMs, false); });
  // One poll and four repeats use up the five scripted NAKs, so the device stays undiscovered
  // although it did answer.
  int at9600 = 0;
  for (const auto& r : received()) at9600 += r.speed == B9600 ? 1 : 0;
  EXPECT_EQ(at9600, 5);
  EXPECT_FALSE(bus.device(1)->isDiscovered());
}

TEST_F(ControlPanelBus, SilentAddressesAndAnEmptyRange) {
  bus.sim().add(device(3));
  // Both ends of the range belong to it: 2 and 4 are probed in vain, 3 is found.
  unanswered([](const osdpsim::Received& r) { return r.address != 3; },
             [] { ControlPanel::Discovery(2, 4, 115200, kReplyMs, true); });
  EXPECT_EQ(PDTable::allDiscovered().size(), 1u);
  EXPECT_TRUE(bus.device(3)->isDiscovered());
  bus.sim().clearReceived();
  // A first address above the last is an empty range, and nothing goes on the line.
  ControlPanel::Discovery(5, 4, 115200, kReplyMs, true);
  EXPECT_TRUE(received().empty());
  // Never the broadcast address.
  unanswered(any, [] { ControlPanel::Discovery(126, 127, 115200, kReplyMs, false); });
  // Waits until the probe of 126 is in the log; the loop below would pass over an empty log
  // without checking anything.
  EXPECT_TRUE(bus.sim().waitReceived(1, kReplyMs));
  for (const auto& r : received()) EXPECT_NE(r.address, 0x7F);
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(ControlPanelBus, TenFailedPollsBlacklistWithCodeTwo) {
  discover();
  // Each failed poll: the command and its repeats, all unanswered.
  for (int i = 0; i < 10 * (1 + OsdpCpComms::REPEATS_AFTER_TIMEOUT); ++i)
    bus.sim().script(1, scripted(Script::SILENCE, osdp_POLL));
  // Silence is needed on both sides: the scripts keep the simulator from replying, and the stepped
  // clock ends the panel's wait for each command and each repeat.
  unanswered(any, [] {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ControlPanel::Poll(1, kReplyMs), OSDP_ERROR_NO_RESP);
  });
  EXPECT_TRUE(bus.device(1)->isBlacklisted());
  // Compares the whole list, so the change must be reported exactly once, for address 1 with code
  // 2.
  EXPECT_EQ(bus.blacklistings(), (std::vector<std::pair<uint8_t, uint8_t>>{{1, 2}}));
}

TEST_F(ControlPanelBus, OutSendsTheTimerInHundredMillisecondUnits) {
  discover();
  for (uint32_t ms : {30000u, 50u, 25600u}) EXPECT_EQ(ControlPanel::Out(1, 0, OCC_TEMPORARY_ON, ms, kReplyMs), OSDP_SUCCESS);
  const auto r = received();
  ASSERT_EQ(r.size(), 3u);
  // The timer goes low byte first: 30000 / 100 = 300 = 0x012C gives 2C 01, and 25600 / 100 = 256
  // gives 00 01. Division rounds down, so 50 ms becomes 0.
  EXPECT_EQ(r[0].plain, hex("00 05 2C 01"));
  EXPECT_EQ(r[1].plain, hex("00 05 00 00"));
  EXPECT_EQ(r[2].plain, hex("00 05 00 01"));
}

TEST_F(ControlPanelBus, ComsetMovesTheRecord) {
  bus.sim().add(device(5));
  bus.discovered(5, true, false);
  bus.discovered(6, true, false);
  // Address 6 belongs to another discovered device and 127 is the broadcast address; both are
  // refused before anything is sent.
  EXPECT_EQ(ControlPanel::Comset(5, 6, 9600, kReplyMs), OSDP_ERROR_ADDRESS_IN_USE);
  EXPECT_EQ(ControlPanel::Comset(5, 127, 9600, kReplyMs), OSDP_ERROR_ADDR);
  EXPECT_TRUE(received().empty());

  bus.device(6)->clear();
  // The panel's record and the simulated device must be moved to 38400 together, or the COMSET
  // would go out at a rate the device does not listen to.
  bus.device(5)->setBaud(38400);
  bus.sim().with(5, [](osdpsim::Device& d) { d.speed = B38400; });
  EXPECT_EQ(ControlPanel::Comset(5, 6, 9600, kReplyMs), OSDP_SUCCESS);
  // The new address, then 9600 = 0x2580 as four bytes, low byte first.
  EXPECT_EQ(received().at(0).plain, hex("06 80 25 00 00"));
  EXPECT_FALSE(bus.device(5)->isDiscovered());
  auto moved = bus.device(6);
  EXPECT_TRUE(moved->isDiscovered());
  EXPECT_FALSE(moved->isBlacklisted());
  EXPECT_TRUE(moved->useCRC());
  EXPECT_EQ(moved->getBaud(), 9600u);

  // Another reply is no success.
  bus.sim().script(5, scriptedReply(osdp_COMSET, osdp_ACK));
  bus.discovered(5, true, false)->setBaud(38400);
  // A device's own address does not count as in use, so this COMSET is sent. It is answered with
  // an ACK, and the record keeps its old rate.
  EXPECT_EQ(ControlPanel::Comset(5, 5, 19200, kReplyMs), OSDP_ERROR_WRONG_RESPONSE);
  EXPECT_EQ(bus.device(5)->getBaud(), 38400u);
}

TEST_F(ControlPanelBus, IdAndCapabilitiesOnlyFromTheirOwnReplies) {
  discover();
  IdReport id;
  EXPECT_EQ(ControlPanel::Id(1, kReplyMs, id), OSDP_SUCCESS);
  EXPECT_EQ(id.serial, 12345u);
  EXPECT_EQ(received().back().plain, hex("00"));

  IdReport untouched;
  // Eleven bytes, one short of a full PDID. They are all 1, so a partly decoded report would show
  // up in the serial checked below.
  bus.sim().script(1, scriptedReply(osdp_ID, osdp_PDID, Bytes(11, 1)));
  EXPECT_EQ(ControlPanel::Id(1, kReplyMs, untouched), OSDP_ERROR_LEN);
  bus.sim().script(1, scriptedReply(osdp_ID, osdp_BUSY));
  EXPECT_EQ(ControlPanel::Id(1, kReplyMs, untouched), OSDP_ERROR_BUSY);
  bus.sim().script(1, scriptedReply(osdp_ID, osdp_ACK));
  EXPECT_EQ(ControlPanel::Id(1, kReplyMs, untouched), OSDP_ERROR_WRONG_RESPONSE);
  EXPECT_EQ(untouched.serial, 0u);

  // Undone so that the failed requests can be seen to leave the flag off and the good one to set
  // it again.
  bus.device(1)->setDiscovered(false);
  CapabilitiesReport cap;
  bus.sim().script(1, scriptedReply(osdp_CAP, osdp_BUSY));
  // Unlike Id, which passes BUSY on as its own error, the capabilities request reports busy and
  // silence alike as a wrong response.
  EXPECT_EQ(ControlPanel::CapabilitiesRequest(1, kReplyMs, cap), OSDP_ERROR_WRONG_RESPONSE);
  EXPECT_FALSE(bus.device(1)->isDiscovered());
  bus.sim().script(1, scripted(Script::SILENCE, osdp_CAP));
  // `any` counts everything in the log, so the earlier commands are removed first.
  bus.sim().clearReceived();
  EXPECT_EQ(unanswered(any, [&] { return ControlPanel::CapabilitiesRequest(1, kReplyMs, cap); }),
            OSDP_ERROR_WRONG_RESPONSE);
  bus.sim().script(1, scriptedReply(osdp_CAP, osdp_PDCAP, {8, 0, 0, 9, 0, 0}));
  EXPECT_EQ(ControlPanel::CapabilitiesRequest(1, kReplyMs, cap), OSDP_SUCCESS);
  EXPECT_TRUE(bus.device(1)->isDiscovered());
  EXPECT_FALSE(bus.device(1)->useCRC());
  EXPECT_FALSE(bus.device(1)->isSecureChannelSupported());
  EXPECT_EQ(bus.device(1)->getFunctions().size(), 2u);
}

TEST_F(ControlPanelBus, StatusReportsNeedTheirReplyAndLength) {
  discover();
  LocalStatusReport l;
  bus.sim().script(1, scriptedReply(osdp_LSTAT, osdp_LSTATR, {1, 0}));
  EXPECT_EQ(ControlPanel::Lstat(1, kReplyMs, l), OSDP_SUCCESS);
  EXPECT_TRUE(l.tamper);
  bus.sim().script(1, scriptedReply(osdp_LSTAT, osdp_LSTATR, {1}));
  EXPECT_EQ(ControlPanel::Lstat(1, kReplyMs, l), OSDP_ERROR_LEN);
  bus.sim().script(1, scriptedReply(osdp_LSTAT, osdp_ACK));
  EXPECT_EQ(ControlPanel::Lstat(1, kReplyMs, l), OSDP_ERROR_WRONG_RESPONSE);
  InputStatusReport in;
  bus.sim().script(1, scriptedReply(osdp_ISTAT, osdp_ISTATR, {0, 1, 1}));
  EXPECT_EQ(ControlPanel::Istat(1, kReplyMs, in), OSDP_SUCCESS);
  // Each reply byte becomes one bit, the first byte being bit 0: {0, 1, 1} gives 0b110.
  EXPECT_EQ(in.input_state, 0x06);
  ReaderTamperStatusReport rt;
  bus.sim().script(1, scriptedReply(osdp_RSTAT, osdp_ISTATR, {0}));
  EXPECT_EQ(ControlPanel::Rstat(1, kReplyMs, rt), OSDP_ERROR_WRONG_RESPONSE);
  MfgReply m;
  MfgCommand cmd;
  cmd.vendor_code = 0x010203;
  bus.sim().script(1, scriptedReply(osdp_MFG, osdp_MFGREP, {0, 0, 1}));
  EXPECT_EQ(ControlPanel::Mfg(1, cmd, kReplyMs, m), OSDP_ERROR_LEN);
  // The first four bytes are the reply's header, and only what follows, AB, ends up in mfgData.
  bus.sim().script(1, scriptedReply(osdp_MFG, osdp_MFGREP, {0, 0, 1, 2, 0xAB}));
  EXPECT_EQ(ControlPanel::Mfg(1, cmd, kReplyMs, m), OSDP_SUCCESS);
  EXPECT_EQ(m.mfgData, hex("AB"));
  EXPECT_EQ(ControlPanel::Diagnostic(1, kReplyMs), OSDP_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(ControlPanel::Prompt(1, kReplyMs), OSDP_ERROR_NOT_SUPPORTED);
}

TEST_F(ControlPanelBus, CommandsCarryTheirRecords) {
  discover();
  BuzzerParams b;
  b.tone = 2;
  b.onDuration = 300;
  b.offDuration = 100;
  b.pulses = 3;
  EXPECT_EQ(ControlPanel::Buzz(1, 0, b, kReplyMs), OSDP_SUCCESS);
  TextParams t;
  t.code = 1;
  t.duration = 5;
  t.column = 2;
  t.text = "ABCD";
  EXPECT_EQ(ControlPanel::Text(1, 0, t, kReplyMs), OSDP_SUCCESS);
  EXPECT_EQ(ControlPanel::Maxreply(1, 0x0140, kReplyMs), OSDP_SUCCESS);
  EXPECT_EQ(ControlPanel::Abort(1, kReplyMs), OSDP_SUCCESS);
  LedParams unset;
  // Throws before sending, which is why four commands are expected below and not five.
  EXPECT_THROW(ControlPanel::Led(1, 0, 0, unset, kReplyMs), std::runtime_error);
  const auto r = received();
  ASSERT_EQ(r.size(), 4u) << "an LED record with an unset colour is not sent";
  EXPECT_EQ(r[0].code, osdp_BUZ);
  // Reader 0, tone 2, then on and off times in 100 ms units (300 gives 3, 100 gives 1), then 3
  // pulses.
  EXPECT_EQ(r[0].plain, hex("00 02 03 01 03"));
  // The row was never set and goes out as 00; the 04 before the characters is the text's length.
  EXPECT_EQ(r[1].plain, hex("00 01 05 00 02 04 41 42 43 44"));
  EXPECT_EQ(r[2].plain, hex("40 01"));
  EXPECT_EQ(r[3].code, osdp_ABORT);
}

// Hands decoded packets straight to parsePollResponse, so no bus, thread or device is involved.
TEST(ControlPanelPoll, RepliesRaiseTheirHooksAndShortOnesAreDropped) {
  struct Seen {
    int raw = 0, card = 0, keypad = 0, scan = 0, match = 0, tamper = 0, power = 0;
    Bytes data;
    int count = -1;
  };
  static Seen seen;
  seen = Seen{};
  ControlPanel::callback_raw_card_data = [](uint8_t, uint8_t, uint8_t, uint16_t, const Bytes& d) {
    ++seen.raw;
    seen.data = d;
  };
  ControlPanel::callback_card_data = [](uint8_t, uint8_t, uint8_t, uint8_t n, const Bytes& d) {
    ++seen.card;
    seen.count = n;
    seen.data = d;
  };
  ControlPanel::callback_keypad_data = [](uint8_t, uint8_t, uint8_t n, const Bytes& d) {
    ++seen.keypad;
    seen.count = n;
    seen.data = d;
  };
  ControlPanel::callback_scan_data = [](uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint16_t, const Bytes&) { ++seen.scan; };
  ControlPanel::callback_bio_match_data = [](uint8_t, uint8_t, uint8_t, uint8_t) { ++seen.match; };
  ControlPanel::callback_tamper_event = [](uint8_t) { ++seen.tamper; };
  ControlPanel::callback_powerfail_event = [](uint8_t) { ++seen.power; };
  auto frame = [](uint8_t code, Bytes data) {
    OsdpPacket p;
    p.address = 1;
    p.code = code;
    p.data = std::move(data);
    return p;
  };
  ControlPanel::parsePollResponse(frame(osdp_RAW, {0, 0, 32, 0, 1, 2, 3, 4}));
  EXPECT_EQ(seen.data, hex("01 02 03 04")) << "32 bits in 4 bytes pass unchanged";
  // 4 bits in one byte: shifted right by 8 - 4 = 4, 0xA0 becomes 0x0A.
  ControlPanel::parsePollResponse(frame(osdp_RAW, {0, 0, 4, 0, 0xA0}));
  EXPECT_EQ(seen.data, hex("0A"));
  ControlPanel::parsePollResponse(frame(osdp_RAW, {0, 0, 1}));              // under 4 bytes
  ControlPanel::parsePollResponse(frame(osdp_RAW, {0, 0, 33, 0, 1, 2, 3, 4}));  // more bits than bytes
  // 24 bits fit in 3 bytes, so a fourth leaves 32 - 24 = 8 spare bits. Padding of a whole byte
  // means count and data disagree, and the reply is dropped.
  ControlPanel::parsePollResponse(frame(osdp_RAW, {0, 0, 24, 0, 1, 2, 3, 4}));  // shift of 8
  EXPECT_EQ(seen.raw, 2);
  ControlPanel::parsePollResponse(frame(osdp_FMT, {0, 0, 9, 'A', 'B'}));
  EXPECT_EQ(seen.card, 1);
  EXPECT_EQ(seen.count, 9) << "the count goes on as announced";
  EXPECT_EQ(seen.data, hex("41 42")) << "the data hold only what came";
  ControlPanel::parsePollResponse(frame(osdp_FMT, {0, 0}));
  ControlPanel::parsePollResponse(frame(osdp_KEYPAD, {0, 5, '1'}));
  EXPECT_EQ(seen.count, 5);
  ControlPanel::parsePollResponse(frame(osdp_KEYPAD, {0}));
  // The length 2, 0 ends a six-byte header and the two data bytes match it; the next frame stops
  // inside the header and raises nothing.
  ControlPanel::parsePollResponse(frame(osdp_BIOREADR, {0, 0, 0, 0, 2, 0, 9, 9}));
  ControlPanel::parsePollResponse(frame(osdp_BIOREADR, {0, 0, 0, 0, 2}));
  ControlPanel::parsePollResponse(frame(osdp_BIOMATCHR, {0, 1, 99}));
  ControlPanel::parsePollResponse(frame(osdp_BIOMATCHR, {0, 1}));
  // Both status bytes are set, so one reply raises the tamper and the power hook.
  ControlPanel::parsePollResponse(frame(osdp_LSTATR, {1, 1}));
  ControlPanel::parsePollResponse(frame(osdp_LSTATR, {1}));
  ControlPanel::parsePollResponse(frame(osdp_BUSY, {}));
  ControlPanel::parsePollResponse(frame(0x99, {}));
  // Each hook ran once: the short frames, BUSY and the unknown code 0x99 added nothing.
  EXPECT_EQ(seen.card, 1);
  EXPECT_EQ(seen.keypad, 1);
  EXPECT_EQ(seen.scan, 1);
  EXPECT_EQ(seen.match, 1);
  EXPECT_EQ(seen.tamper, 1);
  EXPECT_EQ(seen.power, 1);
  // The hooks are static and outlive the test, so they are cleared for whatever runs next in the
  // process.
  ControlPanel::callback_raw_card_data = nullptr;
  ControlPanel::callback_card_data = nullptr;
  ControlPanel::callback_keypad_data = nullptr;
  ControlPanel::callback_scan_data = nullptr;
  ControlPanel::callback_bio_match_data = nullptr;
  ControlPanel::callback_tamper_event = nullptr;
  ControlPanel::callback_powerfail_event = nullptr;
}

// The flag is set on the whole table and read back at address 9: TRY must leave a running session
// alone, NONE must end it.
TEST(ControlPanelModes, NoneClearsEverySessionTryChangesNone) {
  PDTable::init(nullptr);
  PDTable::setFlagForAll(DEVICE_SECURE);
  ControlPanel::setSecureMode(SecureMode::TRY);
  EXPECT_TRUE(varneltest::CpBus::device(9)->isSecure());
  ControlPanel::setSecureMode(SecureMode::NONE);
  EXPECT_FALSE(varneltest::CpBus::device(9)->isSecure());
  EXPECT_EQ(ControlPanel::getSecureMode(), SecureMode::NONE);
  // The mode is process-wide too, so it is not left at NONE for later tests.
  ControlPanel::setSecureMode(SecureMode::UNDEFINED);
}

}  // namespace READER_UNITY_ID
