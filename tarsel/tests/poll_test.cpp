// The poll step in process, against the simulated module and a real broker.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "mqtt_link.h"
#include "reader_poll.h"
#include "reader_state.h"
#include "serial_port.h"
#include "sim/readermodule/reader_module_sim.h"
#include "testsupport/broker.h"
#include "testsupport/mqtt_client.h"
#include "testsupport/pty_pair.h"
#include "testsupport/wait.h"
#include "timers.h"

namespace tarsel {
namespace READER_UNITY_ID {
namespace {

// Runs the poll step, checkReader, one call at a time against a simulated module on a pty and a
// real broker. A step scans for a card, reads its PACS data where its kind is enabled, and then
// publishes a card event, answers a waiting credential request or stays silent. Tests judge it
// from three sides: the frames the module received, the messages a client received, and the
// globals that remember the last card. No tick is started for ordinary polls, so the countdowns
// move only when a test or the poll step itself sets them.
constexpr const char* kIdleRed = "000D443E44000000A605A0038601017503";

class PollStep : public ::testing::Test {
 protected:
  // One broker serves the whole suite, because the service's client is created once and stays
  // connected to it. The environment has to be set before initialiseMqtt. Whether the subscription
  // succeeded is checked in SetUp, where a failure is reported for the test it affects.
  static void SetUpTestSuite() {
    broker_ = new testsupport::Broker();
    setenv("TARSEL_BROKER_HOST", "127.0.0.1", 1);
    setenv("TARSEL_BROKER_PORT", std::to_string(broker_->port()).c_str(), 1);
    initialiseMqtt();
    testsupport::waitUntil([] { return mqttSubscribedForTest(); }, 5000, 10);
  }
  static void TearDownTestSuite() {
    // The service's client lives as long as the process, as in the daemon.
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(mqttSubscribedForTest());
    client_ = std::make_unique<testsupport::MqttTestClient>(broker_->host(), broker_->port());
    // The client subscribes before any card is presented, since an event published earlier would
    // not reach it.
    ASSERT_TRUE(client_->subscribe("tarsel/event"));
    ASSERT_TRUE(client_->subscribe("t/r"));
    ASSERT_EQ(openReaderPort(pty_.slaveName(), 115200), 0);
    module_ = std::make_unique<sim::ReaderModuleSim>(pty_.masterFd());
    readerFound = 1;
    // Everything from here on is state that checkReader keeps between calls. All tests share one
    // process, so a remembered card or running countdown from one would otherwise suppress events
    // in the next.
    numFails = 0;
    lastCardNum = 0;
    cardInField = failFindCard = 0;
    inhibitReader = inhibitWaitTrans = autonomousModeOn = 0;
    tarselMode[0] = tarselMode[1] = MODE_NOT_USED;
    enableDravo = enableMifare = enableTenlo = 1;
    enableBle = 0;
    reverseMifare = enforceDravoPacs = 0;
    restoreIdleLed = 0;
    defaultLedIdleColour = RED;
    antiPassbackDelay = 200;
    pendingRciResponse = false;
    for (Countdown* t : {&sameTagTimer, &enrolTagTimer, &pollCardTimer, &apbDelayTimer, &restoreIdleLedTimer}) *t = 0;
  }
  void TearDown() override {
    // The module goes first, while the pty it works on still exists.
    module_.reset();
    closeReaderPort();
  }

  // One poll step, due now.
  void poll() {
    // After an event the next poll is put off by 200 ms, and without a tick that countdown would
    // never run out.
    pollCardTimer = 0;
    checkReader();
  }
  // Takes one message from the client and returns its "event" part. No value means that nothing
  // came within the time, which is how tests prove silence.
  std::optional<Json> cardEvent(int ms) {
    auto text = client_->waitMessage("tarsel/event", ms);
    if (!text) return std::nullopt;
    return Json::parse(*text)["event"];
  }
  size_t framesLike(const std::string& bodyStart) {
    size_t n = 0;
    // Compares from character 16, behind the eight header bytes, so address, length and CRC do not
    // matter.
    for (const auto& f : module_->frames()) n += f.compare(16, bodyStart.size(), bodyStart) == 0;
    return n;
  }
  void holdCredentialRequest() {
    topicFrom = "t/r";
    topicTo = "tarsel/request";
    lastCorrelationId = "rci-1";
    nameStr = "REQUEST_CREDENTIAL_ID";
    // The response is built from the globals set above, so they have to be filled first. The flag
    // then marks it as waiting for a card.
    lastRespObj = createFixedResponse();
    pendingRciResponse = true;
  }

  static testsupport::Broker* broker_;
  std::unique_ptr<testsupport::MqttTestClient> client_;
  testsupport::PtyPair pty_;
  std::unique_ptr<sim::ReaderModuleSim> module_;
};
testsupport::Broker* PollStep::broker_ = nullptr;

sim::SimCard mifare() {
  sim::SimCard c;
  // The card number is the serial read with its last byte first: 04 A1 B2 C3 becomes 0xC3B2A104,
  // which is the 3283263748 that the tests expect.
  c.serial = {0x04, 0xA1, 0xB2, 0xC3};
  return c;
}

// Makes a card that answers the PACS read with the given elements. Its serial is fixed, so two
// cards made here count as the same one unless a test changes it.
sim::SimCard pacsCard(sim::SimCard::Kind kind, std::vector<uint8_t> elements) {
  sim::SimCard c;
  c.kind = kind;
  c.serial = {0x10, 0x20, 0x30, 0x40};
  c.pacsRefused = false;
  c.pacsElements = std::move(elements);
  return c;
}

TEST_F(PollStep, DisabledCardKindGivesNoEventAndNoRead) {
  enableMifare = 0;
  module_->presentCard(mifare());
  poll();
  EXPECT_EQ(framesLike("A008BE06"), 0u) << "the PACS data of a disabled kind were read";
  // The disabled card is not remembered either. If it were, it would be suppressed as already seen
  // once its kind is enabled.
  EXPECT_EQ(lastCardNum, 0u);
  EXPECT_FALSE(cardEvent(300));
  enableMifare = 1;
  poll();
  EXPECT_EQ(lastCardNum, 3283263748u);
  EXPECT_TRUE(cardEvent(2000));
}

TEST_F(PollStep, SameCardIsSuppressedUntilMissedElevenTimes) {
  module_->presentCard(mifare());
  poll();
  ASSERT_TRUE(cardEvent(2000));
  EXPECT_EQ(pollCardTimer.load() > 2, true) << "the poll after an event comes 200 ms later";
  for (int i = 0; i < 5; ++i) poll();
  EXPECT_FALSE(cardEvent(300));
  // Each poll that sees the card again starts the two seconds afresh, so a card left in the field
  // stays silent however long it lies there.
  EXPECT_EQ(sameTagTimer.load(), T_2000_MS);
  module_->removeCard();
  // A few missed scans do not count as removal: ten leave the card in the field, and the eleventh
  // forgets it. Only then does the same card give an event again.
  for (int i = 0; i < 10; ++i) poll();
  EXPECT_EQ(cardInField, 1);
  poll();  // the eleventh empty poll
  EXPECT_EQ(cardInField, 0);
  EXPECT_EQ(lastCardNum, 0u);
  module_->presentCard(mifare());
  poll();
  EXPECT_TRUE(cardEvent(2000));
}

TEST_F(PollStep, OneToNAloneSuppressesCardEvents) {
  tarselMode[0] = ONE_TO_N;
  module_->presentCard(mifare());
  poll();
  // The card is still read and remembered in this mode; only the event is left out.
  EXPECT_EQ(lastCardNum, 3283263748u);
  EXPECT_FALSE(cardEvent(300));
  tarselMode[1] = CARD_ONLY;
  module_->removeCard();
  // Eleven empty polls make the service forget the card, so that its return is judged anew under
  // the second mode.
  for (int i = 0; i < 11; ++i) poll();
  module_->presentCard(mifare());
  poll();
  EXPECT_TRUE(cardEvent(2000));
}

TEST_F(PollStep, FortyEightBitPacsCredential) {
  // 80 07 00 AA BC DE 02 46 8B: 48 bits without padding.
  module_->presentCard(pacsCard(sim::SimCard::Dravo, {0x81, 0x02, 0x00, 0x01, 0x82, 0x01, 0x05, 0x80, 0x07, 0x00, 0xAA,
                                                      0xBC, 0xDE, 0x02, 0x46, 0x8B}));
  poll();
  auto e = cardEvent(2000);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["rawBits"], 48);
  EXPECT_EQ((*e)["rawPacsData"], "AABCDE02468B");
  // The last bit is dropped and the next 23 bits are the user code: 0x02468B shifted right by one
  // is 0x12345. The facility code is the 22 bits before them: 0xAABCDE without its top two bits is
  // 0x2ABCDE.
  EXPECT_EQ((*e)["userCode"], 0x12345);
  EXPECT_EQ((*e)["facilityCode"], 0x2ABCDE);
  EXPECT_EQ((*e)["readType"], "PACS");
}

TEST_F(PollStep, TenloCardNumberIsItsSerial) {
  module_->presentCard(pacsCard(sim::SimCard::Tenlo, {0x82, 0x01, 0x03, 0x80, 0x05, 0x06, 0xBD, 0x88, 0xEB, 0x80}));
  poll();
  auto e = cardEvent(2000);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["cardType"], "Tenlo");
  EXPECT_EQ((*e)["rawBits"], 26);
  // Other kinds are remembered by the number in their PACS data; for this kind it is the serial,
  // although the PACS data were read and reported.
  EXPECT_EQ(lastCardNum, 0x40302010u);  // the CSN, bytes reversed
}

TEST_F(PollStep, EnforcedDravoPacsNeedsASecureObject) {
  enforceDravoPacs = 1;
  module_->presentCard(pacsCard(sim::SimCard::Dravo, {0x82, 0x01, 0x07, 0x80, 0x05, 0x06, 0xBD, 0x88, 0xEB, 0x80}));
  poll();
  EXPECT_FALSE(cardEvent(300));
  // The same card and number, now with an element 81 in front, is accepted. The refused attempt
  // must not have been remembered as a reported card, or this event would be suppressed.
  module_->presentCard(pacsCard(sim::SimCard::Dravo, {0x81, 0x03, 0x00, 0x11, 0x22, 0x82, 0x01, 0x07, 0x80, 0x05, 0x06,
                                                      0xBD, 0x88, 0xEB, 0x80}));
  poll();
  EXPECT_TRUE(cardEvent(2000));
}

TEST_F(PollStep, PacsReplyThatIsNotOneTurnsTheFieldOff) {
  module_->presentCard(mifare());
  // The reply arrives intact but holds an 8A element where PACS data should be. That is handled
  // differently from a reply damaged on the line: the field goes off and the serial is not
  // reported instead.
  module_->setPacsReplyBody({0xBD, 0x07, 0x8A, 0x05, 0x80, 0x03, 0x00, 0x00, 0x00});
  poll();
  EXPECT_EQ(framesLike("A0028E00"), 1u);
  EXPECT_FALSE(cardEvent(300));
}

// A PACS reply broken on the line costs one poll, not a minute: the card is reported by
// its serial as after a wrong CRC, polling goes on, and the next card gives one event.
TEST_F(PollStep, BrokenPacsReplyCostsOnePoll) {
  using Fault = sim::ReaderModuleSim::PacsFault;
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {{"wrong CRC", Fault::WrongCrc}, {"truncated", Fault::Truncated}, {"length too long", Fault::LengthTooLong}};
  // The first byte of element 80 gives the unused bits at the end: 06 leaves 26 of 32, and
  // BD88EB80 shifted right by six is 02F623AE. Without the first and last of the 26 bits this is
  // 0x7B11D7, or 8065495.
  const std::vector<uint8_t> number26 = {0x82, 0x01, 0x07, 0x80, 0x05, 0x06, 0xBD, 0x88, 0xEB, 0x80};
  uint8_t serial = 0x10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimCard broken = pacsCard(sim::SimCard::Dravo, number26);
    // Each round uses a new serial, 11, 12 and 13, so its card is new to the service. None equals
    // the 10 of the intact card below.
    broken.serial = {++serial, 0x20, 0x30, 0x40};
    module_->breakNextPacsReplies(c.fault);
    module_->presentCard(broken);
    // Clears what earlier polls sent, so that the count below covers this one poll.
    module_->clearFrames();
    const auto start = std::chrono::steady_clock::now();
    poll();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("broken PACS reply (%s): poll step took %lld ms\n", c.name, static_cast<long long>(ms));
    // A PACS read may wait for 60000 polls, so a broken reply has to be recognised as such and not
    // waited out like a missing one.
    EXPECT_LT(ms, 2000) << "the poll waited out the command's reply time";
    EXPECT_EQ(framesLike("A008BE06"), 1u);
    auto e = cardEvent(2000);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["readType"], "CSN");
    EXPECT_EQ((*e)["cardNum"], 0x403020u << 8 | serial);

    // The next poll runs; the next card, read whole, gives one event and no more.
    module_->presentCard(pacsCard(sim::SimCard::Dravo, number26));
    const size_t scansBefore = framesLike("A005A603");
    poll();
    EXPECT_EQ(framesLike("A005A603"), scansBefore + 1);
    auto good = cardEvent(2000);
    ASSERT_TRUE(good);
    EXPECT_EQ((*good)["readType"], "PACS");
    EXPECT_EQ((*good)["cardNum"], 8065495);
    for (int i = 0; i < 3; ++i) poll();
    EXPECT_FALSE(cardEvent(300)) << "the card held in the field was reported again";

    module_->removeCard();
    // The service has to forget the intact card, because the next round presents it again and
    // expects an event.
    for (int i = 0; i < 11; ++i) poll();
    ASSERT_EQ(cardInField, 0);
  }
}

// The line refusing the PACS read's frame while `g_refusePacsFrame` is set.
std::atomic<bool> g_refusePacsFrame{false};
ssize_t refusingPacsWrite(int fd, const void* bytes, size_t size) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  // The body follows eight header bytes, and A0 08 BE 06 starts the PACS read. Scans and other
  // commands still go out, so the card is found and only its read fails. This works because a
  // frame reaches the write whole, from its first byte.
  if (g_refusePacsFrame && size >= 12 && b[8] == 0xA0 && b[9] == 0x08 && b[10] == 0xBE && b[11] == 0x06) {
    errno = EIO;
    return -1;
  }
  return ::write(fd, bytes, size);
}

// A held card is reported once by its serial (its first PACS read broken) and once by its
// PACS number, and not again when a later read of it fails: a broken reply, a frame that
// cannot be sent, each also after the 2 s same-card time ran out during the failed read.
TEST_F(PollStep, AHeldCardIsNotReportedAgainAfterAFailedRead) {
  using Fault = sim::ReaderModuleSim::PacsFault;
  const std::vector<uint8_t> number26 = {0x82, 0x01, 0x07, 0x80, 0x05, 0x06, 0xBD, 0x88, 0xEB, 0x80};
  module_->breakNextPacsReplies(Fault::Truncated);
  module_->presentCard(pacsCard(sim::SimCard::Dravo, number26));
  poll();
  auto csn = cardEvent(2000);
  ASSERT_TRUE(csn);
  EXPECT_EQ((*csn)["readType"], "CSN");
  // The second read succeeds and gives a number other than the serial, so one card makes two
  // events. From here on its PACS number is the one remembered.
  poll();
  auto pacs = cardEvent(2000);
  ASSERT_TRUE(pacs);
  EXPECT_EQ((*pacs)["readType"], "PACS");
  EXPECT_EQ((*pacs)["cardNum"], 8065495);
  const uint64_t reported = lastCardNum;

  PortCalls refusing;
  refusing.write = refusingPacsWrite;
  setPortCallsForTest(refusing);
  const struct {
    const char* name;
    Fault fault;
    bool frameRefused;
    bool sameTagTimeRunOut;
  } cases[] = {
      {"broken reply", Fault::Truncated, false, false},
      {"broken reply after the same-card time", Fault::Truncated, false, true},
      {"frame not sent", Fault::None, true, false},
      {"frame not sent after the same-card time", Fault::None, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    module_->breakNextPacsReplies(c.fault);
    g_refusePacsFrame = c.frameRefused;
    // Setting the countdown to zero has the effect of two seconds passing during the read, without
    // waiting for them.
    if (c.sameTagTimeRunOut) sameTagTimer = 0;
    const auto start = std::chrono::steady_clock::now();
    poll();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The read may wait a minute for a reply, but not for one to a frame that never went out.
    EXPECT_LT(ms, 20000);
    // The failed read must not replace the remembered number with the serial. If it did, the next
    // good read would look like a new card.
    EXPECT_EQ(lastCardNum, reported);
    EXPECT_EQ(sameTagTimer.load(), T_2000_MS);
    g_refusePacsFrame = false;
    module_->breakNextPacsReplies(Fault::None);
    // A good read follows each failure, since a wrong event could also come from this change back.
    poll();
  }
  setPortCallsForTest(PortCalls{});

  // The next event is the next card's: the held one gave no more.
  module_->removeCard();
  for (int i = 0; i < 11; ++i) poll();
  ASSERT_EQ(cardInField, 0);
  module_->presentCard(mifare());
  poll();
  // The client hands out messages in order. An extra event for the held card in any round would
  // therefore arrive here first.
  auto next = cardEvent(5000);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["cardNum"], 3283263748u) << "the held card was reported again: " << next->dump();
}

TEST_F(PollStep, CredentialWaitEndsWithResult20AndTheIdleColour) {
  holdCredentialRequest();
  // A countdown at zero while a response is pending means that the time for presenting a card is
  // over.
  enrolTagTimer = 0;
  poll();
  EXPECT_FALSE(pendingRciResponse);
  auto reply = client_->waitMessage("t/r", 2000);
  ASSERT_TRUE(reply);
  const Json r = Json::parse(*reply);
  EXPECT_EQ(r["correlationId"], "rci-1");
  EXPECT_EQ(r["response"]["return"]["result"], 20);
  EXPECT_EQ(module_->frames().back(), kIdleRed);
}

TEST_F(PollStep, CredentialWaitAnsweredWithTheCard) {
  holdCredentialRequest();
  enrolTagTimer = 500;
  module_->presentCard(pacsCard(sim::SimCard::Dravo, {0x82, 0x01, 0x07, 0x80, 0x05, 0x06, 0xBD, 0x88, 0xEB, 0x80}));
  poll();
  EXPECT_FALSE(pendingRciResponse);
  // The card ends the wait early. A countdown left running would keep holding back later requests.
  EXPECT_EQ(enrolTagTimer.load(), 0u);
  auto reply = client_->waitMessage("t/r", 2000);
  ASSERT_TRUE(reply);
  const Json r = Json::parse(*reply);
  EXPECT_EQ(r["response"]["return"]["result"], 0);
  // Comparing the printed text also fixes the order of the fields and whether a value is a number
  // or a string.
  EXPECT_EQ(r["response"]["result"].dump(),
            R"([{"cardNum":8065495,"rawPacsData":"02F623AE","rawBits":26,"userCode":8065495,"readType":"PACS",)"
            R"("cardType":"Dravo","cardStatus":"NO_DATA"}])");
  EXPECT_FALSE(cardEvent(300)) << "a card answering a request is not also an event";
  EXPECT_EQ(module_->frames().back(), kIdleRed);
}

TEST_F(PollStep, FiveSilentPollsStartTheRecovery) {
  readerFound = 0;  // only the re-initialisation, not the first-loss bring-up
  // The recovery opens the port itself from this setting, so it has to name the pty.
  setenv("TARSEL_READER_UART", pty_.slaveName().c_str(), 1);
  module_->setSilent(true);
  for (int i = 0; i < 4; ++i) poll();
  EXPECT_EQ(numFails, 4);
  const size_t before = module_->frameCount();
  poll();
  // The fifth: the port is closed and the module brought up again from 9600 baud.
  bool baudChange = false;
  const auto frames = module_->frames();
  // Looks only at frames sent by the fifth poll. The module stays silent, but it still records
  // what it receives, and the change to 115200 baud belongs to the bring-up alone.
  for (size_t i = before; i < frames.size(); ++i) baudChange |= frames[i] == "000F440144000000A507A405800301C2004A15";
  EXPECT_TRUE(baudChange);
  // The bring-up may have left the tick running, and it would count down the timers of other
  // tests.
  stop_timer();
  unsetenv("TARSEL_READER_UART");
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarsel
