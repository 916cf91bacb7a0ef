// The tarsel daemon end to end: real broker, simulated module on a pty, real process.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "tarsel/tests/process_fixture.h"
#include "testsupport/wait.h"

namespace tarseltest {
namespace READER_UNITY_ID {
namespace {

constexpr const char* kAnticollision = "000E440A44000000A006B704800204051A53";

sim::SimCard mifareCard() {
  sim::SimCard c;
  c.kind = sim::SimCard::Mifare;
  c.serial = {0x04, 0xA1, 0xB2, 0xC3};
  c.pacsRefused = true;
  return c;
}

sim::SimCard dravoCard() {
  sim::SimCard c;
  c.kind = sim::SimCard::Dravo;
  c.serial = {0x11, 0x22, 0x33, 0x44};
  c.pacsRefused = false;
  c.pacsElements = {0x82, 0x01, 0x07, 0x80, 0x05, 0x06, 0xBD, 0x88, 0xEB, 0x80};
  return c;
}

// No card event within `ms`.
void expectNoCardEvent(TarselProcessTest* t, int ms, std::optional<Json> (TarselProcessTest::*next)(int)) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    auto e = (t->*next)(left > 0 ? left : 1);
    if (!e) return;
    EXPECT_NE(e->value("description", ""), "CARD_DETECTED_IN_FIELD") << e->dump();
  }
}

class TarselService : public TarselProcessTest {
 protected:
  void noCardEventFor(int ms) { expectNoCardEvent(this, ms, &TarselService::nextEvent); }
  // The next event, waited for while the service goes on sending the module frames: each
  // unanswered command waits out 600 polls of a millisecond, which a loaded machine
  // stretches, and a silent module is given up only after a dozen of them (10 s on an idle
  // machine). The limit runs from the last frame the module saw; the whole wait has a cap.
  std::optional<Json> nextEventWhileSending(int quietMs, int capMs = 120000) {
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    size_t frames = module_->frameCount();
    for (;;) {
      if (auto e = nextEvent(50)) return e;
      const auto now = std::chrono::steady_clock::now();
      const size_t seen = module_->frameCount();
      if (seen != frames) {
        frames = seen;
        last = now;
      }
      if (now - last >= std::chrono::milliseconds(quietMs) || now - start >= std::chrono::milliseconds(capMs))
        return std::nullopt;
    }
  }
  // Waits until the service has scanned `n` more times; 15 empty scans tell it a card has gone.
  bool waitScans(size_t n, int timeoutMs = 10000) {
    const size_t before = scansSoFar();
    return testsupport::waitUntil([&] { return scansSoFar() >= before + n; }, timeoutMs, 20);
  }
};

TEST_F(TarselService, StartUpSendsTheBringUpFramesThenScans) {
  startTarsel();
  auto online = nextEvent(15000);
  ASSERT_TRUE(online) << tarselLog();
  EXPECT_EQ(online->dump(), R"({"application":"tarsel","status":"ONLINE"})");
  auto session = nextEvent(15000);
  ASSERT_TRUE(session) << tarselLog();
  EXPECT_EQ(session->dump(), R"({"description":"SECURE_SESSION","status":"OK","reason":"NOT_SUPPORTED"})");
  auto found = nextEvent(15000);
  ASSERT_TRUE(found) << tarselLog();
  EXPECT_EQ(found->dump(), R"({"status":"READER_FOUND"})");

  ASSERT_TRUE(module_->waitForFrames(13, 10000));
  const auto frames = module_->frames();
  const std::vector<std::string> bringUp = {
      "000F440144000000A507A405800301C2004A15",  // baud-rate change, unanswered
      "000A440144000000A50286007369",            // core version
      "000A440A44000000A002830051D0",            // autonomous mode off
      "000A440144000000A50286007369",            // core version again
      "000D443E44000000A605A0038601017503",      // idle red: default templates
      "000D443E44000000A605A0038601017503",      // idle red: first poll's restore
      "000D443E44000000A605A0038701002048",      // buzzer off
  };
  for (size_t i = 0; i < bringUp.size(); ++i) EXPECT_EQ(frames[i], bringUp[i]) << "frame " << i;
  // The phone-credential check goes to the Bluetooth bridge (second address 0x2D) between polls.
  std::vector<std::string> polls;
  for (size_t i = bringUp.size(); i < frames.size(); ++i)
    if (frames[i].compare(4, 4, "442D") != 0) polls.push_back(frames[i]);
  for (size_t i = 0; i + 1 < polls.size(); i += 2) {
    EXPECT_EQ(polls[i], kScan) << "poll frame " << i;
    EXPECT_EQ(polls[i + 1], kAnticollision) << "poll frame " << i + 1;
  }
  const std::string log = tarselLog();
  EXPECT_NE(log.find("tarsel reader  V2.05"), std::string::npos) << log;
  EXPECT_NE(log.find("Set Reader UART = " + pty_->slaveName()), std::string::npos) << log;
  EXPECT_NE(log.find("Reader found on UART " + pty_->slaveName()), std::string::npos) << log;
}

TEST_F(TarselService, MifareCardGivesOneEventWhileHeldAndAnotherAfterRemoval) {
  startAndWaitFound();
  module_->presentCard(mifareCard());
  auto card = waitEvent("CARD_DETECTED_IN_FIELD", 5000);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->dump(),
            R"({"description":"CARD_DETECTED_IN_FIELD","cardNum":3283263748,"rawBits":32,"rawPacsData":"C3B2A104",)"
            R"("userCode":3283263748,"readType":"CSN","cardType":"Mifare","cardStatus":"NO_DATA"})");
  noCardEventFor(5000);  // held for 5 s: still one event

  module_->removeCard();
  waitScans(15);
  module_->presentCard(mifareCard());
  auto again = waitEvent("CARD_DETECTED_IN_FIELD", 5000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value("cardNum", 0ull), 3283263748ull);
}

TEST_F(TarselService, DravoPacsCredential) {
  startAndWaitFound();
  module_->presentCard(dravoCard());
  auto card = waitEvent("CARD_DETECTED_IN_FIELD", 5000);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->dump(),
            R"({"description":"CARD_DETECTED_IN_FIELD","cardNum":8065495,"rawBits":26,"rawPacsData":"02F623AE",)"
            R"("userCode":8065495,"readType":"PACS","cardType":"Dravo","cardStatus":"NO_DATA"})");
}

TEST_F(TarselService, SilentModuleIsLostThenFoundAgain) {
  startAndWaitFound();
  module_->setSilent(true);
  auto online = nextEventWhileSending(20000);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->dump(), R"({"application":"tarsel","status":"ONLINE"})");
  auto lost = nextEventWhileSending(20000);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->dump(), R"({"application":"tarsel","status":"READER_LOST"})");

  module_->setSilent(false);
  auto session = nextEventWhileSending(30000);
  ASSERT_TRUE(session) << tarselLog();
  EXPECT_EQ(session->value("description", ""), "SECURE_SESSION");
  EXPECT_EQ(session->value("reason", ""), "NOT_SUPPORTED");
  auto found = nextEventWhileSending(15000);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dump(), R"({"status":"READER_FOUND"})");
  const std::string log = tarselLog();
  EXPECT_NE(log.find("UART Reader Lost"), std::string::npos) << log;
}

TEST_F(TarselService, MalformedRepliesGiveNoEventAndTheServiceRunsOn) {
  startAndWaitFound();
  // Every reply with a wrong CRC.
  module_->corruptNextReplies(1000000);
  module_->presentCard(mifareCard());
  noCardEventFor(1500);
  module_->corruptNextReplies(0);
  module_->removeCard();
  ASSERT_TRUE(waitScans(15));

  // A scan reply announcing a 200-byte serial number.
  std::vector<uint8_t> longSerial = {0xBD, 0x0D, 0x8A, 0x0B, 0x80, 0x09, 0x01, 0x02, 0x81, 200, 1, 2, 3, 4, 5, 6, 7};
  module_->setScanReplyBody(longSerial);
  module_->presentCard(mifareCard());
  noCardEventFor(1500);
  module_->setScanReplyBody({});
  module_->removeCard();
  ASSERT_TRUE(waitScans(15));

  // A PACS element of 40 bytes, and an "A0" whose length runs past the reply.
  sim::SimCard oversized = dravoCard();
  oversized.pacsElements = {0x80, 40};
  oversized.pacsElements.resize(42, 0x11);
  module_->presentCard(oversized);
  noCardEventFor(1500);
  module_->setPacsReplyBody({0xBD, 0x06, 0xB3, 0x04, 0xA0, 0x7F, 0x80, 0x05});
  noCardEventFor(1500);
  module_->setPacsReplyBody({});
  module_->removeCard();
  ASSERT_TRUE(waitScans(15));

  module_->presentCard(mifareCard());
  auto card = waitEvent("CARD_DETECTED_IN_FIELD", 5000);
  ASSERT_TRUE(card) << "the service stopped reading cards";
}

// A module that keeps breaking its PACS replies slows neither polling nor requests: each
// broken read ends within the reply silence, and the next good card gives one event.
TEST_F(TarselService, BrokenPacsRepliesHoldNothingUp) {
  using Fault = sim::ReaderModuleSim::PacsFault;
  startAndWaitFound();
  auto client = newClient();
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {{"truncated", Fault::Truncated}, {"length too long", Fault::LengthTooLong}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimCard broken = dravoCard();
    broken.serial = {0x55, 0x66, 0x77, 0x88};
    module_->breakNextPacsReplies(c.fault, 1000000);
    module_->clearFrames();
    module_->presentCard(broken);
    auto csn = waitEvent("CARD_DETECTED_IN_FIELD", 5000);
    ASSERT_TRUE(csn) << tarselLog();
    EXPECT_EQ(csn->value("readType", ""), "CSN");
    EXPECT_EQ(csn->value("cardNum", 0ull), 0x88776655ull);
    ASSERT_TRUE(waitScans(5)) << "polling stopped on the broken replies";
    barrier(*client);

    // From each broken read to the module's next frame (the frames so far are the broken card's).
    const auto frames = module_->frames();
    const auto times = module_->frameTimes();
    long long slowest = -1;
    int reads = 0;
    for (size_t i = 0; i + 1 < frames.size() && i + 1 < times.size(); ++i) {
      if (frames[i].compare(16, 8, "A008BE06") != 0) continue;
      ++reads;
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]).count();
      if (gap > slowest) slowest = gap;
    }
    std::printf("broken PACS replies (%s): %d reads, at most %lld ms to the next frame\n", c.name, reads, slowest);
    EXPECT_GE(reads, 2);
    EXPECT_LT(slowest, 2000) << "a broken read held the loop for the command's reply time";

    module_->breakNextPacsReplies(Fault::None);
    module_->removeCard();
    ASSERT_TRUE(waitScans(15));
    module_->presentCard(dravoCard());
    auto good = waitEvent("CARD_DETECTED_IN_FIELD", 5000);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->value("readType", ""), "PACS");
    EXPECT_EQ(good->value("cardNum", 0ull), 8065495ull);
    noCardEventFor(1500);
    module_->removeCard();
    ASSERT_TRUE(waitScans(15));
  }
}

// The line stopped (output suspended, as a peer's flow control does) for a while after
// every frame that arrives, so that the service's next write meets it stopped and waits
// with the tick landing meanwhile.
class LineStopper {
 public:
  LineStopper(const std::string& slave, sim::ReaderModuleSim& module, int stopMs) {
    control_ = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (control_ < 0) return;
    thread_ = std::thread([this, &module, stopMs] {
      size_t seen = module.frameCount();
      while (!stop_) {
        const size_t now = module.frameCount();
        if (now == seen) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        seen = now;
        tcflow(control_, TCOOFF);
        std::this_thread::sleep_for(std::chrono::milliseconds(stopMs));
        tcflow(control_, TCOON);
        ++stops_;
      }
    });
  }
  ~LineStopper() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (control_ >= 0) {
      tcflow(control_, TCOON);
      close(control_);
    }
  }
  bool started() const { return control_ >= 0; }
  int stops() const { return stops_; }

 private:
  int control_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> stops_{0};
  std::thread thread_;
};

// A card held for 20 s on a line that keeps stopping, with the daemon's tick running and a
// PACS reply broken every few seconds: one CSN event (its first read broken), one PACS
// event, and no more. Every frame arrives whole and the loop never stands still for the
// reply wait of a frame that did not go out.
TEST_F(TarselService, AHeldCardGivesOneCsnAndOnePacsEventOnAStoppingLine) {
  using Fault = sim::ReaderModuleSim::PacsFault;
  startAndWaitFound();
  LineStopper stopper(pty_->slaveName(), *module_, 20);
  ASSERT_TRUE(stopper.started());
  module_->clearFrames();
  module_->breakNextPacsReplies(Fault::Truncated, 1);
  module_->presentCard(dravoCard());
  std::vector<Json> cardEvents;
  const auto keep = [&](const std::optional<Json>& e) {
    if (e && e->value("description", "") == "CARD_DETECTED_IN_FIELD") cardEvents.push_back(*e);
  };
  const auto holdEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto nextBreak = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int broken = 0;
  while (std::chrono::steady_clock::now() < holdEnd) {
    keep(nextEvent(500));
    if (std::chrono::steady_clock::now() >= nextBreak) {
      module_->breakNextPacsReplies(Fault::Truncated, 1);
      ++broken;
      nextBreak += std::chrono::seconds(3);
    }
  }
  const size_t scansHeld = scansSoFar();
  const auto frames = module_->frames();
  const auto times = module_->frameTimes();

  // The next card's event closes the list: the events before it are the held card's.
  module_->breakNextPacsReplies(Fault::None);
  module_->removeCard();
  ASSERT_TRUE(waitScans(15));
  module_->presentCard(mifareCard());
  for (;;) {
    auto e = waitEvent("CARD_DETECTED_IN_FIELD", 10000);
    ASSERT_TRUE(e) << "the service stopped reporting cards\n" << tarselLog();
    if (e->value("cardType", "") == "Mifare") break;
    cardEvents.push_back(*e);
  }

  ASSERT_EQ(cardEvents.size(), 2u) << [&] {
    std::string all;
    for (const auto& e : cardEvents) all += e.dump() + "\n";
    return all;
  }();
  EXPECT_EQ(cardEvents[0].value("readType", ""), "CSN");
  EXPECT_EQ(cardEvents[0].value("cardNum", 0ull), 0x44332211ull);
  EXPECT_EQ(cardEvents[1].value("readType", ""), "PACS");
  EXPECT_EQ(cardEvents[1].value("cardNum", 0ull), 8065495ull);

  long long slowest = 0;
  for (size_t i = 0; i + 1 < times.size(); ++i)
    slowest = std::max<long long>(
        slowest, std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]).count());
  size_t pacsReads = 0;
  for (const auto& f : frames) pacsReads += f.compare(16, 8, "A008BE06") == 0;
  std::printf("held card: %zu scans, %zu PACS reads, %d broken, %d line stops, at most %lld ms between frames\n",
              scansHeld, pacsReads, broken, stopper.stops(), slowest);
  EXPECT_GE(scansHeld, 20u);
  EXPECT_GE(pacsReads, 10u);
  EXPECT_GT(stopper.stops(), 20);
  EXPECT_EQ(module_->badCrcFrames(), 0) << "a frame arrived broken";
  // A reply wait for a frame that never went out would hold the loop for 60 s.
  EXPECT_LT(slowest, 10000);
}

TEST_F(TarselService, RequestsAreAnsweredOnTheirFromTopic) {
  startAndWaitFound();
  auto client = newClient();
  ASSERT_TRUE(client->subscribe("t/r"));
  ASSERT_TRUE(client->publish("tarsel/request", "not json"));
  ASSERT_TRUE(client->publish(
      "tarsel/request",
      R"({"correlationId":"c0","from":"t/r","to":"tarsel/request","type":"request","request":{"name":"FOO","params":[{}]}})"));
  ASSERT_TRUE(client->publish(
      "tarsel/request",
      R"({"correlationId":"c1","from":"t/r","to":"tarsel/request","type":"request","request":{"name":"FOO","params":[{}],"options":{}}})"));
  auto reply = client->waitMessage("t/r", 5000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(*reply),
            Json::parse(R"({"correlationId":"c1","from":"tarsel/request","to":"t/r","type":"response",)"
                        R"("response":{"name":"FOO","params":[],"result":[],"return":{"result":4}}})"));
  EXPECT_FALSE(client->waitMessage("t/r", 1000)) << "the request without options was answered";
}

TEST_F(TarselService, WiegandHoldStopsAndResumesPolling) {
  startAndWaitFound();
  auto brevane = newClient();
  ASSERT_TRUE(brevane->publish("brevane/event",
                               R"({"correlationId":"h1","from":"brevane","to":"brevane/event","type":"event",)"
                               R"("event":{"description":"WIEGAND_HOLD_INPUT","state":1,"mode":0}})"));
  const int rfOff = module_->waitForFrame("000A440A44000000A0028E002960", 0, 5000);
  ASSERT_GE(rfOff, 0);
  barrier(*brevane);
  const size_t held = scansSoFar();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(scansSoFar(), held) << "polling went on while held";

  ASSERT_TRUE(brevane->publish("brevane/event",
                               R"({"correlationId":"h2","from":"brevane","to":"brevane/event","type":"event",)"
                               R"("event":{"description":"WIEGAND_HOLD_INPUT","state":1,"mode":1}})"));
  ASSERT_TRUE(brevane->publish("brevane/event",
                               R"({"correlationId":"h3","from":"brevane","to":"brevane/event","type":"event",)"
                               R"("event":{"description":"WIEGAND_HOLD_INPUT","state":0,"mode":0}})"));
  EXPECT_TRUE(waitScans(6)) << "polling did not resume";

  // Hold and wait: the next card is reported, then polling stops.
  ASSERT_TRUE(brevane->publish("brevane/event",
                               R"({"correlationId":"h4","from":"brevane","to":"brevane/event","type":"event",)"
                               R"("event":{"description":"WIEGAND_HOLD_INPUT","state":1,"mode":1}})"));
  barrier(*brevane);
  module_->presentCard(mifareCard());
  ASSERT_TRUE(waitEvent("CARD_DETECTED_IN_FIELD", 5000));
  barrier(*brevane);
  const size_t afterCard = scansSoFar();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(scansSoFar(), afterCard) << "polling went on after the card in hold-and-wait";
}

TEST_F(TarselService, PortThatAppearsLateIsFoundThroughReinitialisation) {
  const std::string link = root_->file("late-tty");
  startTarsel(link);
  ASSERT_TRUE(waitEvent("ONLINE", 10000));
  // The link appears only after the service has found the port missing.
  ASSERT_TRUE(tarsel_->waitForLine("FATAL: reader port", 10000)) << tarselLog();
  ASSERT_EQ(symlink(pty_->slaveName().c_str(), link.c_str()), 0);
  ASSERT_TRUE(waitEvent("READER_FOUND", 40000)) << tarselLog();
  const std::string log = tarselLog();
  EXPECT_NE(log.find("FATAL: reader port"), std::string::npos) << log;
}

TEST(BrokerLate, FirstConnectionIsRetriedUntilTheBrokerListens) {
  testsupport::TempDir dir;
  const int port = testsupport::freeTcpPort();
  testsupport::PtyPair pty;
  sim::ReaderModuleSim module(pty.masterFd());
  auto tarsel = startProcess({TARSEL_BIN},
                             {{"READER_ROOT", dir.path()},
                              {"READER_PORT_1883", std::to_string(port)},
                              {"TARSEL_READER_UART", pty.slaveName()},
                              {"TARSEL_NOTICES_TO_STDERR", "1"}},
                             dir.file("tarsel.log"));
  // The reader is set up after the first connection attempt: that one found no broker.
  ASSERT_TRUE(tarsel->waitForLine("Set Reader UART", 10000)) << tarsel->output();
  std::ofstream(dir.file("m.conf")) << "listener " << port
                                    << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                                       "log_dest stderr\nlog_type all\n";
  const char* bin = std::getenv("READER_MOSQUITTO");
  auto broker = startProcess({bin != nullptr && *bin ? bin : "/usr/sbin/mosquitto", "-c", dir.file("m.conf")}, {},
                             dir.file("m.log"));
  ASSERT_TRUE(broker->waitForLine(std::regex("mosquitto version .* running"), 10000)) << broker->output();
  auto client = std::make_unique<testsupport::MqttTestClient>("127.0.0.1", port);
  ASSERT_TRUE(client->subscribe("t/r"));
  std::optional<std::string> reply;
  for (int i = 0; i < 40 && !reply; ++i) {
    client->publish("tarsel/request",
                    R"({"correlationId":"late","from":"t/r","to":"tarsel/request","type":"request",)"
                    R"("request":{"name":"FOO","params":[{}],"options":{}}})");
    reply = client->waitMessage("t/r", 500);
  }
  EXPECT_TRUE(reply) << broker->output();
  client.reset();
  tarsel.reset();
  broker.reset();
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarseltest
