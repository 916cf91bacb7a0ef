// The transaction layer and the secure channel on a pty bus: the secure-mode policy, the reply
// wait, NAK reasons, and the secure channel of the OSDP standard's example (SCBK-D, RND.A
// B0..B7, RND.B A0..A7) with its MAC chain, encryption and refusals.
#include "osdp_cp_comms.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "cp_bus.h"
#include "osdp_cp.h"
#include "osdp_uart.h"
#include "reply_clock.h"
#include "testsupport/wait.h"
#include "utils.h"

namespace READER_UNITY_ID {

using varneltest::hex;
using Bytes = std::vector<uint8_t>;
using osdpsim::Script;
using varneltest::scripted;
using varneltest::scriptedFrame;
using varneltest::scriptedReply;

// The secure channel's rules as the OSDP standard gives them, written on OpenSSL apart from
// varnel's packet and cipher code, to build the frames the panel must send.
namespace standard {

using Block = std::array<uint8_t, 16>;

// AES-128-CBC without padding over whole blocks (one block with a zero IV is ECB).
Bytes cbc(const Block& key, const Block& iv, const Bytes& in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(in.size());
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
    throw std::runtime_error("AES failed");
  return out;
}

Block ecb(const Block& key, const Bytes& in) {
  const Bytes out = cbc(key, Block{}, in);
  Block b{};
  std::copy(out.begin(), out.end(), b.begin());
  return b;
}

// Session key derivation: AES(SCBK, 01 kind RND.A[0..5] 00*8).
Block derive(const Block& scbk, const uint8_t rndA[8], uint8_t kind) {
  Bytes in{0x01, kind};
  in.insert(in.end(), rndA, rndA + 6);
  in.resize(16, 0);
  return ecb(scbk, in);
}

// The MAC over a frame from SOM to the end of its data: padded with 0x80 and zeros only when
// short of a block; AES-CBC under S-MAC1 over every block but the last, the last block under
// S-MAC2 chained on the one before; the IV is the previous MAC of the other side.
Block mac(const Block& iv, const Block& sMac1, const Block& sMac2, Bytes d) {
  if (d.size() % 16) {
    d.push_back(0x80);
    d.resize((d.size() + 15) / 16 * 16, 0);
  }
  Block chain = iv;
  if (d.size() > 16) {
    const Bytes head = cbc(sMac1, iv, Bytes(d.begin(), d.end() - 16));
    std::copy(head.end() - 16, head.end(), chain.begin());
  }
  const Bytes last = cbc(sMac2, chain, Bytes(d.end() - 16, d.end()));
  Block out{};
  std::copy(last.begin(), last.end(), out.begin());
  return out;
}

// CRC-16 of the standard (polynomial 0x1021, initial 0x1D0F), low byte first on the line.
void appendCrc(Bytes& f) {
  uint16_t r = 0x1D0F;
  for (uint8_t b : f) {
    r ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) r = (r & 0x8000) ? static_cast<uint16_t>((r << 1) ^ 0x1021) : static_cast<uint16_t>(r << 1);
  }
  f.push_back(static_cast<uint8_t>(r & 0xFF));
  f.push_back(static_cast<uint8_t>(r >> 8));
}

// A secured frame without data, with CRC: header, block (length 2, `type`), code, the first
// four MAC bytes, CRC. `chain` comes in as the MAC to chain on and goes out as this frame's.
Bytes macOnly(uint8_t address, uint8_t seq, uint8_t type, uint8_t code, const Block& sMac1, const Block& sMac2,
              Block& chain) {
  Bytes f{0x53, address, 14, 0, static_cast<uint8_t>(0x0C | (seq & 3)), 0x02, type, code};
  chain = mac(chain, sMac1, sMac2, f);
  f.insert(f.end(), chain.begin(), chain.begin() + 4);
  appendCrc(f);
  return f;
}

}  // namespace standard

constexpr int kReplyMs = 5000;

class CpTransactions : public ::testing::Test {
 protected:
  void SetUp() override {
    osdpsim::Device d;
    d.address = 1;
    bus.sim().add(d);
  }
  // The standard's example: discovered with CRC and the secure channel, sequence 3.
  std::shared_ptr<PD> discover() {
    ControlPanel::Discovery(1, 1, 115200, kReplyMs, true);
    bus.sim().clearReceived();
    return bus.device(1);
  }
  std::vector<osdpsim::Received> received() { return bus.sim().received(); }
  // Runs an exchange in which the first `n` commands the simulator receives go unanswered: the
  // panel's wait for each of them is ended as it comes, and no other.
  template <class Call>
  auto firstUnanswered(size_t n, Call call, int reads = 2) {
    return varneltest::ReplyClock::whileUnanswered([this, n] { return std::min(received().size(), n); }, call, reads);
  }
  // The panel's waits stand until a test ends them: a reply it expects is never given up for late.
  varneltest::ReplyClock clock;
  varneltest::CpBus bus;
};

// Frames the simulator answers with what is no answer come a moment after the command: the
// panel reads its clock this often (every millisecond while it waits) before that wait is ended.
constexpr int kReadsBeforeGivingUp = 50;

TEST_F(CpTransactions, EnforceLetsAnUndiscoveredDeviceHaveOnlyPollAndCap) {
  ControlPanel::setSecureMode(SecureMode::ENFORCE);
  auto pd = bus.device(1);
  pd->reset();
  EXPECT_EQ(OsdpCpComms::Query(1, osdp_POLL, kReplyMs), OSDP_SUCCESS);
  EXPECT_EQ(OsdpCpComms::Query(1, osdp_CAP, kReplyMs), OSDP_SUCCESS);
  EXPECT_EQ(OsdpCpComms::Query(1, osdp_ID, kReplyMs), OSDP_ERROR_SECURITY);
  EXPECT_EQ(received().size(), 2u);
  EXPECT_EQ(pd->getErrorCount(), 0);
  for (const auto& r : received()) EXPECT_EQ(r.control & 0x08, 0) << "in clear";
}

TEST_F(CpTransactions, EnforceWithoutSecureChannelSupportCountsErrorsWithCodeThree) {
  ControlPanel::setSecureMode(SecureMode::ENFORCE);
  auto pd = bus.discovered(1, false, false);
  EXPECT_EQ(OsdpCpComms::Query(1, osdp_CAP, kReplyMs), OSDP_SUCCESS);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(OsdpCpComms::Query(1, osdp_POLL, kReplyMs), OSDP_ERROR_SECURITY);
  EXPECT_EQ(received().size(), 1u);
  EXPECT_EQ(bus.blacklistings(), (std::vector<std::pair<uint8_t, uint8_t>>{{1, 3}}));
}

TEST_F(CpTransactions, EnforceGivesUpAfterThreeSetUps) {
  ControlPanel::setSecureMode(SecureMode::UNDEFINED);  // a discovered device: as under ENFORCE
  auto pd = bus.discovered(1, true, true);
  for (int i = 0; i < 3; ++i) bus.sim().script(1, scripted(Script::SILENCE, osdp_CHLNG));
  EXPECT_EQ(firstUnanswered(3, [] { return OsdpCpComms::Query(1, osdp_POLL, kReplyMs); }), OSDP_ERROR_SECURITY);
  const auto r = received();
  ASSERT_EQ(r.size(), 3u);
  for (const auto& f : r) EXPECT_EQ(f.code, osdp_CHLNG);
  EXPECT_EQ(pd->getErrorCount(), 1);
}

TEST_F(CpTransactions, TryWithAFailingSetUpSendsInClear) {
  ControlPanel::setSecureMode(SecureMode::TRY);
  auto pd = bus.discovered(1, true, true);
  bus.sim().script(1, scripted(Script::SILENCE, osdp_CHLNG));
  EXPECT_EQ(firstUnanswered(1, [] { return OsdpCpComms::Query(1, osdp_POLL, kReplyMs); }), OSDP_SUCCESS);
  const auto r = received();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].code, osdp_CHLNG);
  EXPECT_EQ(r[1].code, osdp_POLL);
  EXPECT_EQ(r[1].control & 0x08, 0);
  EXPECT_EQ(pd->getErrorCount(), 0);
}

TEST_F(CpTransactions, TimeoutZeroSucceedsWithoutAdvancingTheSequence) {
  auto pd = bus.discovered(1, true, false);
  pd->incrementSequence();
  pd->error(2);  // a count to clear
  pd->incrementSequence();
  EXPECT_EQ(OsdpCpComms::Query(1, osdp_POLL, 0), OSDP_SUCCESS);
  EXPECT_EQ(pd->getSequenceNumber(), 1);
  EXPECT_EQ(pd->getErrorCount(), 0);
  ASSERT_TRUE(bus.sim().waitReceived(1, kReplyMs));
  // The late ACK is thrown away before the next frame.
  EXPECT_EQ(OsdpCpComms::Query(1, osdp_POLL, kReplyMs), OSDP_SUCCESS);
  EXPECT_EQ(pd->getSequenceNumber(), 2);
}

// Every send of the command, the first and each repeat after a time-out.
constexpr int kSends = 1 + OsdpCpComms::REPEATS_AFTER_TIMEOUT;

TEST_F(CpTransactions, RepliesFromAnotherAddressAreDropped) {
  auto pd = bus.discovered(1, true, false);
  for (int i = 0; i < kSends; ++i) bus.sim().script(1, scripted(Script::RAW_FRAME, osdp_POLL, hex("53 85 07 00 00 40 E1")));
  EXPECT_EQ(firstUnanswered(kSends, [] { return OsdpCpComms::Query(1, osdp_POLL, kReplyMs); }, kReadsBeforeGivingUp),
            OSDP_ERROR_NO_RESP);
  EXPECT_EQ(pd->getSequenceNumber(), 0);
}

// Only the answer to the command is taken. A frame from the device's address that is no answer
// to it (without the reply flag, or with another sequence number: a reply held back past its
// time-out and arriving during a later exchange) is dropped and the wait goes on for the answer.
TEST_F(CpTransactions, OnlyTheAnswerToTheCommandIsTaken) {
  // A frame with CRC and no data.
  const auto frame = [](uint8_t address, uint8_t seq, uint8_t code) {
    Bytes f{0x53, address, 8, 0, static_cast<uint8_t>(0x04 | seq), code};
    standard::appendCrc(f);
    return f;
  };
  const struct {
    const char* name;
    Bytes before;  // on the line before the answer
  } cases[] = {
      {"no reply flag", frame(0x01, 1, osdp_PDID)},
      {"the sequence number before", frame(0x81, 0, osdp_PDID)},
      {"a later sequence number", frame(0x81, 2, osdp_PDID)},
      {"a held reply of the last round", frame(0x81, 3, osdp_PDID)},
  };
  auto pd = bus.discovered(1, true, false);
  for (const auto& c : cases) {
    pd->resetSequence();
    pd->incrementSequence();  // the command goes with sequence 1
    Bytes line = c.before;
    line.push_back(0xFF);
    const Bytes answer = frame(0x81, 1, osdp_ACK);
    line.insert(line.end(), answer.begin(), answer.end());
    bus.sim().script(1, scripted(Script::RAW_FRAME, osdp_POLL, line));
    OsdpPacket reply;
    EXPECT_EQ(OsdpCpComms::Query(1, osdp_POLL, kReplyMs, reply), OSDP_SUCCESS) << c.name;
    EXPECT_EQ(reply.code, osdp_ACK) << c.name;
    EXPECT_EQ(reply.control.sequence_number(), 1) << c.name;
    EXPECT_EQ(pd->getSequenceNumber(), 2) << c.name;

    // Alone it is no answer: the command goes again, and the exchange fails.
    pd->resetSequence();
    pd->incrementSequence();
    for (int i = 0; i < kSends; ++i) bus.sim().script(1, scripted(Script::RAW_FRAME, osdp_POLL, c.before));
    bus.sim().clearReceived();
    EXPECT_EQ(firstUnanswered(
                  kSends, [&] { return OsdpCpComms::Query(1, osdp_POLL, kReplyMs, reply); }, kReadsBeforeGivingUp),
              OSDP_ERROR_NO_RESP)
        << c.name;
    ASSERT_TRUE(bus.sim().waitReceived(kSends, kReplyMs)) << c.name;
    bus.sim().clearReceived();
  }
}

// A reply queued while the panel's thread waited for the processor, which then wakes past its
// time-out, is the answer all the same. The clock plays the late wake: the panel's second look
// at it comes once the reply is in the queue, and finds the time over.
namespace late_wake {
int fd = -1;
int reads = 0;
Timer::Clock::time_point start{};
Timer::Clock::time_point now() {
  if (++reads == 1) return start;
  if (reads == 2) {
    Bytes line{0x53, 0x81, 8, 0, 0x04, osdp_ACK};
    standard::appendCrc(line);
    line.insert(line.begin(), 0xFF);
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return start;
    testsupport::waitUntil([] { return OsdpCpReceiver<OsdpPacket>::instance().getPacketCount() > 0; }, kReplyMs, 1);
  }
  return start + std::chrono::hours(1);
}
}  // namespace late_wake

TEST_F(CpTransactions, AReplyQueuedByTheTimeOutIsTakenHoweverLateTheLook) {
  auto pd = bus.discovered(1, true, false);
  late_wake::fd = bus.line().masterFd();
  late_wake::reads = 0;
  late_wake::start = Timer::Clock::now();
  TimeSource::setReplyClockForTest(&late_wake::now);
  OsdpPacket reply;
  const OSDP_RESULT_CODE rc = OsdpCpComms::GetResponse(pd, 250, reply);
  TimeSource::setReplyClockForTest(&varneltest::ReplyClock::now);
  EXPECT_EQ(rc, OSDP_SUCCESS);
  EXPECT_EQ(reply.code, osdp_ACK);
  EXPECT_GE(late_wake::reads, 2);
}

// A command that got no reply in time goes again, byte for byte, with its sequence number: the
// device sends its last reply again for it, so a reply lost on the line is not lost. Plain and in
// a session, where the repeat carries the same MAC.
TEST_F(CpTransactions, ACommandWithoutAReplyIsRepeatedWithItsSequenceNumber) {
  for (bool secure : {false, true}) {
    auto pd = discover();
    ControlPanel::setSecureMode(secure ? SecureMode::ENFORCE : SecureMode::NONE);
    EXPECT_EQ(ControlPanel::Poll(1, kReplyMs), OSDP_SUCCESS);
    ASSERT_EQ(pd->isSecure(), secure);
    const uint8_t seq = pd->getSequenceNumber();
    bus.sim().clearReceived();
    for (int i = 0; i < kSends - 1; ++i) bus.sim().script(1, scripted(Script::SILENCE, osdp_POLL));
    EXPECT_EQ(firstUnanswered(kSends - 1, [] { return ControlPanel::Poll(1, kReplyMs); }), OSDP_SUCCESS)
        << "the last repeat is answered";
    auto r = received();
    ASSERT_EQ(r.size(), static_cast<size_t>(kSends));
    for (const auto& f : r) {
      EXPECT_EQ(f.code, osdp_POLL);
      EXPECT_EQ(f.control & 0x03, seq);
      EXPECT_EQ(f.frame, r[0].frame) << "the same frame again";
      EXPECT_TRUE(f.macOk);
    }
    EXPECT_EQ(pd->getErrorCount(), 0);
    EXPECT_EQ(pd->isSecure(), secure);
    EXPECT_EQ(pd->getSequenceNumber(), seq == 3 ? 1 : seq + 1);
    // With every send unanswered the exchange fails and the count starts again at 0.
    bus.sim().clearReceived();
    for (int i = 0; i < kSends; ++i) bus.sim().script(1, scripted(Script::SILENCE, osdp_POLL));
    EXPECT_EQ(firstUnanswered(kSends, [] { return ControlPanel::Poll(1, kReplyMs); }), OSDP_ERROR_NO_RESP);
    EXPECT_TRUE(bus.sim().waitReceived(kSends, kReplyMs));
    EXPECT_EQ(received().size(), static_cast<size_t>(kSends));
    EXPECT_EQ(pd->getSequenceNumber(), 0);
    EXPECT_EQ(pd->getErrorCount(), 1);
  }
  // Discovery asks addresses where silence is the answer: once each.
  bus.sim().clearReceived();
  ControlPanel::setSecureMode(SecureMode::NONE);
  firstUnanswered(2, [] { ControlPanel::Discovery(2, 3, 115200, kReplyMs, false); });
  EXPECT_TRUE(bus.sim().waitReceived(2, kReplyMs));
  EXPECT_EQ(received().size(), 2u);
}

TEST_F(CpTransactions, NakReasons) {
  auto pd = bus.discovered(1, true, false);
  struct Case {
    Bytes reason;
  } cases[] = {{{0x03}}, {{0x05}}, {{}}};
  for (const auto& c : cases) {
    pd->incrementSequence();
    bus.sim().script(1, scripted(Script::NAK, osdp_POLL, c.reason));
    EXPECT_EQ(OsdpCpComms::Query(1, osdp_POLL, kReplyMs), OSDP_ERROR_NAK);
    EXPECT_EQ(pd->getSequenceNumber(), 0) << "the recorded error resets the sequence";
    EXPECT_FALSE(pd->isSecure());
  }
  EXPECT_EQ(pd->getErrorCount(), 3);
}

TEST_F(CpTransactions, NakToTheChallengeRecordsNoError) {
  auto pd = bus.discovered(1, true, true);
  bus.sim().script(1, scripted(Script::NAK, osdp_CHLNG, {0x05}));
  EXPECT_EQ(ControlPanel::startSecureChannel(1, kReplyMs), OSDP_ERROR_NAK);
  EXPECT_EQ(pd->getErrorCount(), 0);
  EXPECT_EQ(pd->getSequenceNumber(), 1) << "reason 5 leaves the sequence";
  bus.discovered(2, true, false);
  EXPECT_EQ(ControlPanel::startSecureChannel(2, kReplyMs), OSDP_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(CpTransactions, SecureChannelOfTheStandardsExample) {
  auto pd = discover();
  ASSERT_EQ(pd->getSequenceNumber(), 3);
  EXPECT_EQ(ControlPanel::startSecureChannel(1, kReplyMs), OSDP_SUCCESS);
  EXPECT_TRUE(pd->isSecure());
  auto r = received();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].line, hex("FF FF 53 01 13 00 0F 03 11 00 76 B0 B1 B2 B3 B4 B5 B6 B7 D3 55"));
  Bytes scrypt = hex("FF FF 53 01 1A 00 09 03 13 00 77");
  const Bytes server = utils::fromHex("26d3356e07762d262801fc8e6665a891");
  scrypt.insert(scrypt.end(), server.begin(), server.end());
  scrypt.push_back(0xD9);
  EXPECT_EQ(r[1].line, scrypt) << "the server cryptogram goes with the checksum";
  const auto rmacI = pd->getReplyMac();
  EXPECT_EQ(utils::toHex(std::vector<uint8_t>(rmacI.begin(), rmacI.end())), "b2a30057eb98ba2229ec1f875662b524");

  // The polls that follow, built from the standard's rules: a poll has no data, so it goes MAC
  // only (block 0x15); its MAC covers header, block and code and chains on RMAC-I, the
  // peripheral's ACK (block 0x16) chains on the poll's MAC, and the next poll on the ACK's.
  standard::Block scbk{};
  std::copy(PD::SCBK_D_KEY.begin(), PD::SCBK_D_KEY.end(), scbk.begin());
  const standard::Block sMac1 = standard::derive(scbk, varneltest::CpBus::RND_A, 0x01);
  const standard::Block sMac2 = standard::derive(scbk, varneltest::CpBus::RND_A, 0x02);
  const standard::Block half = standard::ecb(sMac1, server);
  standard::Block chain = standard::ecb(sMac2, Bytes(half.begin(), half.end()));  // RMAC-I
  bus.sim().clearReceived();
  std::vector<Bytes> expected;
  for (uint8_t seq : {2, 3, 1}) {
    Bytes line{0xFF, 0xFF};
    const Bytes poll = standard::macOnly(0x01, seq, 0x15, osdp_POLL, sMac1, sMac2, chain);
    line.insert(line.end(), poll.begin(), poll.end());
    expected.push_back(line);
    standard::macOnly(0x81, seq, 0x16, osdp_ACK, sMac1, sMac2, chain);  // the ACK the poll gets
    EXPECT_EQ(ControlPanel::Poll(1, kReplyMs), OSDP_SUCCESS) << int(seq);
  }
  ASSERT_EQ(bus.lines(), expected);
  EXPECT_EQ(expected[0], hex("FF FF 53 01 0E 00 0E 02 15 60 86 DA 77 7E 90 4F")) << "the example's first secured poll";
  EXPECT_TRUE(pd->isSecure());
  EXPECT_EQ(pd->getErrorCount(), 0);
}

TEST_F(CpTransactions, InASessionCommandsWithoutDataGoMacOnlyAndDataGoesEncrypted) {
  auto pd = discover();
  ASSERT_EQ(ControlPanel::startSecureChannel(1, kReplyMs), OSDP_SUCCESS);
  bus.sim().clearReceived();
  for (uint8_t code : {osdp_POLL, osdp_LSTAT, osdp_ISTAT, osdp_OSTAT, osdp_RSTAT, osdp_ABORT}) {
    OsdpPacket reply;
    EXPECT_EQ(OsdpCpComms::Query(1, code, kReplyMs, reply), OSDP_SUCCESS) << int(code);
    EXPECT_EQ(reply.code, osdp_ACK) << int(code);
    EXPECT_EQ(reply.security_block.scsType, SCS_16) << int(code);
  }
  // A command with data: padded and encrypted (block 0x17); 4 bytes travel as one block.
  EXPECT_EQ(ControlPanel::Maxreply(1, 300, kReplyMs), OSDP_SUCCESS);
  const auto r = received();
  ASSERT_EQ(r.size(), 7u);
  for (size_t i = 0; i + 1 < r.size(); ++i) {
    EXPECT_EQ(r[i].blockType, SCS_15) << int(r[i].code);
    EXPECT_EQ(r[i].frame.size(), 14u) << "nothing but header, block, code, MAC and CRC";
    EXPECT_TRUE(r[i].macOk) << int(r[i].code);
  }
  EXPECT_EQ(r[6].blockType, SCS_17);
  EXPECT_TRUE(r[6].macOk);
  EXPECT_TRUE(r[6].cipherOk);
  EXPECT_EQ(r[6].frame.size(), 8u + 16 + 4 + 2);
  EXPECT_EQ(r[6].plain, hex("2C 01"));
  EXPECT_TRUE(pd->isSecure());
  EXPECT_EQ(pd->getErrorCount(), 0);
}

TEST_F(CpTransactions, SessionEncryptsCommandsAndDecryptsReplies) {
  auto pd = discover();
  ASSERT_EQ(ControlPanel::startSecureChannel(1, kReplyMs), OSDP_SUCCESS);
  bus.sim().clearReceived();
  // 16 bytes each way: padded with a whole block on the line, unchanged at both ends.
  MfgCommand cmd;
  cmd.vendor_code = 0x0A0B0C;
  cmd.command = 1;
  cmd.data = Bytes(12, 0x5A);
  const Bytes back = hex("00 00 01 02 10 11 12 13 14 15 16 17 18 19 1A 1B");
  bus.sim().script(1, scriptedReply(osdp_MFG, osdp_MFGREP, back));
  MfgReply m;
  EXPECT_EQ(ControlPanel::Mfg(1, cmd, kReplyMs, m), OSDP_SUCCESS);
  const auto r = received().at(0);
  EXPECT_EQ(r.blockType, SCS_17);
  EXPECT_TRUE(r.macOk);
  EXPECT_EQ(r.frame.size(), 5u + 2 + 1 + 32 + 4 + 2) << "32 bytes of cipher text";
  Bytes sent{0x0A, 0x0B, 0x0C, 0x01};
  sent.insert(sent.end(), 12, 0x5A);
  EXPECT_EQ(r.plain, sent);
  EXPECT_EQ(m.mfgData, Bytes(back.begin() + 4, back.end()));
  // The chain goes on.
  InputStatusReport in;
  bus.sim().script(1, scriptedReply(osdp_ISTAT, osdp_ISTATR, {1, 0}));
  EXPECT_EQ(ControlPanel::Istat(1, kReplyMs, in), OSDP_SUCCESS);
  EXPECT_EQ(in.input_state, 0x01);
  EXPECT_TRUE(pd->isSecure());
}

TEST_F(CpTransactions, ForgedCryptogramsEndTheSetUp) {
  auto pd = discover();
  bus.sim().script(1, scripted(Script::BAD_CRYPTOGRAM, osdp_CHLNG));
  EXPECT_EQ(ControlPanel::startSecureChannel(1, kReplyMs), OSDP_ERROR_SECURITY);
  EXPECT_EQ(received().size(), 1u) << "no server cryptogram after a wrong client cryptogram";
  bus.sim().script(1, scripted(Script::BAD_RMAC_I, osdp_SCRYPT));
  EXPECT_EQ(ControlPanel::startSecureChannel(1, kReplyMs), OSDP_ERROR_SECURITY);
  EXPECT_FALSE(pd->isSecure());
  EXPECT_EQ(pd->getErrorCount(), 0) << "a set-up records no error";
}

TEST_F(CpTransactions, InASessionEveryReplyNeedsAValidMac) {
  auto pd = discover();
  for (Script::Kind k : {Script::WRONG_MAC, Script::PLAIN}) {
    ASSERT_EQ(ControlPanel::startSecureChannel(1, kReplyMs), OSDP_SUCCESS);
    const auto goodMac = pd->getReplyMac();
    bus.sim().script(1, scripted(k, osdp_POLL));
    EXPECT_EQ(ControlPanel::Poll(1, kReplyMs), OSDP_ERROR_MAC) << k;
    EXPECT_EQ(pd->getSequenceNumber(), 0);
    EXPECT_FALSE(pd->isSecure());
    EXPECT_EQ(pd->getReplyMac(), goodMac);
  }
  // A plain NAK is still read for its code, and ends the session.
  ASSERT_EQ(ControlPanel::startSecureChannel(1, kReplyMs), OSDP_SUCCESS);
  bus.sim().script(1, scripted(Script::PLAIN_NAK, osdp_POLL, {0x06}));
  EXPECT_EQ(ControlPanel::Poll(1, kReplyMs), OSDP_ERROR_NAK);
  EXPECT_FALSE(pd->isSecure());
  EXPECT_EQ(pd->getSequenceNumber(), 0);
  // And a plain BUSY is read too.
  ASSERT_EQ(ControlPanel::startSecureChannel(1, kReplyMs), OSDP_SUCCESS);
  Script busy = scripted(Script::PLAIN, osdp_POLL);
  busy.reply = osdp_BUSY;
  bus.sim().script(1, busy);
  EXPECT_EQ(ControlPanel::Poll(1, kReplyMs), OSDP_SUCCESS);
  EXPECT_TRUE(pd->isSecure());
}

TEST_F(CpTransactions, UnderTryASessionIsSetUpBeforeTheCommandAndAgainAfterAnError) {
  auto pd = discover();
  ControlPanel::setSecureMode(SecureMode::TRY);
  for (int round = 0; round < 2; ++round) {
    bus.sim().clearReceived();
    EXPECT_EQ(ControlPanel::Poll(1, kReplyMs), OSDP_SUCCESS);
    EXPECT_TRUE(pd->isSecure());
    auto r = received();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].code, osdp_CHLNG);
    EXPECT_EQ(r[1].code, osdp_SCRYPT);
    EXPECT_EQ(r[2].blockType, SCS_15);
    EXPECT_TRUE(r[2].macOk);
    for (int i = 0; i < kSends; ++i) bus.sim().script(1, scripted(Script::SILENCE, osdp_POLL));
    bus.sim().clearReceived();
    EXPECT_EQ(firstUnanswered(kSends, [] { return ControlPanel::Poll(1, kReplyMs); }), OSDP_ERROR_NO_RESP);
    EXPECT_FALSE(pd->isSecure());
    // Every send of the failed exchange is in before the next round counts afresh.
    ASSERT_TRUE(bus.sim().waitReceived(kSends, kReplyMs));
  }
}

TEST_F(CpTransactions, NoRandomNumberNoSetUp) {
  auto pd = discover();
  OsdpCpComms::randomSource = [](Aes::rnd_t&) { return false; };
  EXPECT_EQ(ControlPanel::startSecureChannel(1, kReplyMs), OSDP_ERROR_SECURITY);
  EXPECT_TRUE(received().empty());
  Aes::rnd_t a{}, b{};
  EXPECT_TRUE(OsdpCpComms::osRandom(a));
  EXPECT_TRUE(OsdpCpComms::osRandom(b));
  EXPECT_NE(a, b);
}

TEST_F(CpTransactions, KeysetOnlyInsideASession) {
  auto pd = discover();
  const std::string key(16, '\x42');
  for (bool install : {false, true}) {
    ControlPanel::installationMode = install;
    EXPECT_EQ(ControlPanel::Keyset(1, 1, key, kReplyMs), OSDP_ERROR_SECURITY) << install;
  }
  EXPECT_TRUE(received().empty());
  ASSERT_EQ(ControlPanel::startSecureChannel(1, kReplyMs), OSDP_SUCCESS);
  EXPECT_EQ(ControlPanel::Keyset(1, 1, std::string(15, '\x42'), kReplyMs), OSDP_ERROR_LEN);
  EXPECT_EQ(received().size(), 2u) << "a 15-byte key stays unsent";
  EXPECT_EQ(ControlPanel::Keyset(1, 1, key, kReplyMs), OSDP_SUCCESS);
  const auto r = received().back();
  EXPECT_EQ(r.code, osdp_KEYSET);
  EXPECT_EQ(r.blockType, SCS_17);
  Bytes expected{0x01, 0x10};
  expected.insert(expected.end(), 16, 0x42);
  EXPECT_EQ(r.plain, expected);
  EXPECT_FALSE(pd->isUsingDefaultKey());
  EXPECT_FALSE(pd->isSecure());
  EXPECT_FALSE(ControlPanel::installationMode);
  // The next set-up uses the device's own key, selector 1.
  bus.sim().clearReceived();
  EXPECT_EQ(ControlPanel::startSecureChannel(1, kReplyMs), OSDP_SUCCESS);
  EXPECT_EQ(received().at(0).frame.at(7), 0x01);
}

}  // namespace READER_UNITY_ID
