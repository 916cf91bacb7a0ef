// The broker link: rings, envelope, event handling, lookup replies and request dispatch.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "module_fixture.h"
#include "mqtt_link.h"
#include "reader_poll.h"
#include "reader_settings.h"
#include "reader_state.h"
#include "serial_port.h"
#include "sim/readermodule/reader_module_sim.h"
#include "stepped_clock.h"
#include "testsupport/fixtures.h"
#include "testsupport/wait.h"
#include "timers.h"

namespace tarsel {
namespace READER_UNITY_ID {
namespace {

// Drives the broker link from raw payload to effect. onMqttPayload sorts each message into one of
// two rings, requests and events into mqttPointerQue and responses into mqttResponseQue; checkMqtt
// works off the first, and getResponse searches the second for the answer to a lookup. Many tests
// skip the rings and hand an event straight to processEvent, then read the settings it changed or
// the frames it sent to the simulated module. Rings, settings and timers are globals, so tests
// empty or preset what they depend on and put back what others rely on.
void clearRings() {
  mqttPointerQue.clear();
  mqttResponseQue.clear();
}

// One slot stays unused, so that a full ring can be told from an empty one: 999 messages fit in
// the first ring and 99 in the second. A push into a full ring returns false and leaves the
// waiting messages alone.
TEST(Rings, HoldOneLessThanTheirSlots) {
  clearRings();
  for (int i = 0; i < 999; ++i) ASSERT_TRUE(mqttPointerQue.push(Json{{"n", i}})) << i;
  EXPECT_FALSE(mqttPointerQue.push(Json{{"n", 999}}));  // the 1000th is dropped
  EXPECT_EQ(mqttPointerQue.size(), 999u);
  EXPECT_EQ(mqttPointerQue.front()["n"], 0);
  // front() only looks at the oldest message; release() gives its slot back, and that is what
  // makes room for the next push.
  mqttPointerQue.release();
  EXPECT_TRUE(mqttPointerQue.push(Json{{"n", 1000}}));
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(mqttResponseQue.push(Json{{"n", i}}));
  EXPECT_FALSE(mqttResponseQue.push(Json{{"n", 99}}));
  clearRings();
  EXPECT_TRUE(mqttPointerQue.empty());
}

TEST(Rings, OneProducerThreadOneConsumer) {
  clearRings();
  constexpr int kMessages = 20000;
  std::thread producer([] {
    for (int i = 0; i < kMessages;) {
      // A full ring refuses the push, so the producer tries the same number again. With 20000
      // messages and room for 999 this tests the wrap-around and the full ring many times over.
      if (mqttPointerQue.push(Json{{"n", i}})) ++i;
    }
  });
  int expected = 0;
  while (expected < kMessages) {
    if (mqttPointerQue.empty()) continue;
    // The message is read before release(), because after it the producer may write into the same
    // slot.
    ASSERT_EQ(mqttPointerQue.front()["n"], expected);
    mqttPointerQue.release();
    ++expected;
  }
  producer.join();
}

TEST(Incoming, ClassifiedByType) {
  clearRings();
  // In turn: text that does not parse, JSON that is not an object, a missing type, a type that is
  // not a string, an unknown type, and an empty payload.
  const char* const dropped[] = {"not json", "[1,2]", R"({"no":"type"})", R"({"type":7})", R"({"type":"other"})", ""};
  for (const char* p : dropped) onMqttPayload(p, std::strlen(p));
  EXPECT_TRUE(mqttPointerQue.empty());
  EXPECT_TRUE(mqttResponseQue.empty());
  // The type is matched by what it contains, not by equality, so "a-request-of-sorts" also counts
  // as a request.
  for (const char* p : {R"({"type":"request"})", R"({"type":"event"})", R"({"type":"a-request-of-sorts"})"})
    onMqttPayload(p, std::strlen(p));
  EXPECT_EQ(mqttPointerQue.size(), 3u);
  const char* response = R"({"type":"response"})";
  onMqttPayload(response, std::strlen(response));
  EXPECT_EQ(mqttResponseQue.size(), 1u);
  clearRings();
}

// Messages are copied and printed later, which recurses over their nesting: one nested far
// deeper than any message of ours is dropped as it arrives (100,000 levels overflowed the stack).
TEST(Incoming, AMessageNestedDeeperThanAnyOfOursIsDropped) {
  clearRings();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const char* type : {"request", "event", "response"}) {
    // Apart from its depth the message is complete and well formed, and it is tried with each
    // accepted type. Only the nesting can be the reason for dropping it.
    const std::string p = std::string(R"({"correlationId":"d","from":"x","to":"y","type":")") + type +
                          R"(","attributes":{"key":{"name":"READER_SETTINGS.ledIdleColour"},"value":)" + deep + "}}";
    onMqttPayload(p.data(), p.size());
  }
  EXPECT_TRUE(mqttPointerQue.empty());
  EXPECT_TRUE(mqttResponseQue.empty());
  // Ordinary nesting still has to pass, so the limit must not be set as low as the few levels used
  // here.
  const char* shallow = R"({"type":"event","attributes":{"value":[[[[1]]]]}})";
  onMqttPayload(shallow, std::strlen(shallow));
  EXPECT_EQ(mqttPointerQue.size(), 1u);
  clearRings();
}

TEST(Incoming, EnvelopeIsCopiedWithBounds) {
  const std::string longId(80, 'x');
  Json m{{"correlationId", longId}, {"from", "a"}, {"to", "b"}, {"type", std::string(300, 'r')}};
  ASSERT_TRUE(extractFixed(m));
  // Over-long fields are cut rather than refused: 80 characters of id become 36, and 300 of type
  // become 99. A missing field, or one that is not a string, makes the whole envelope fail, as the
  // last two checks show.
  EXPECT_EQ(lastCorrelationId.size(), 36u);
  EXPECT_EQ(typePayload.size(), 99u);
  EXPECT_FALSE(extractFixed(Json{{"correlationId", "c"}, {"from", "a"}, {"type", "request"}}));
  EXPECT_FALSE(extractFixed(Json{{"correlationId", 5}, {"from", "a"}, {"to", "b"}, {"type", "request"}}));
}

TEST(Incoming, EventsWithoutContentAreTakenWithoutEffect) {
  clearRings();
  antiPassbackDelay = 200;
  for (const char* p : {R"({"correlationId":"1","from":"x","to":"y","type":"event"})", R"({"type":"event"})",
                        R"({"correlationId":"1","from":"x","to":"y","type":"event","attributes":{"name":"READER_SETTINGS"}})"}) {
    onMqttPayload(p, std::strlen(p));
    // Each call takes one message off the ring, even one without usable content. If such an event
    // stayed at the front, it would block everything behind it.
    checkMqtt();
  }
  EXPECT_TRUE(mqttPointerQue.empty());
  EXPECT_EQ(antiPassbackDelay, 200);
}

// Builds a settings event as processEvent expects it: the attribute's name selects the section,
// and its value holds only the settings that changed.
Json changeEvent(const char* section, const Json& value) {
  return Json{{"correlationId", "e"}, {"from", "dovane"}, {"to", "dovane/event"}, {"type", "event"},
              {"attributes", {{"name", section}, {"value", value}}}};
}

// The delay arrives in milliseconds and is kept in ticks of 10 ms, rounded down, so 1999 becomes
// 199. Switched off means 0 whatever the delay says, and "enabled" wins where "enable" is also
// present. An incomplete, negative or wrongly typed setting changes nothing, which the preset 77
// makes visible.
TEST(ChangeEvents, AntiPassbackTakesEnabledOrEnable) {
  struct {
    const char* value;
    int ticks;
  } const cases[] = {
      {R"({"enabled":true,"delay":1500})", 150}, {R"({"enable":true,"delay":1500})", 150},
      {R"({"enabled":true,"delay":1999})", 199}, {R"({"enabled":false,"delay":1999})", 0},
      {R"({"enabled":false,"enable":true,"delay":1500})", 0}, {R"({"delay":1500})", 77},
      {R"({"enabled":true})", 77}, {R"({"enabled":"yes","delay":1500})", 77}, {R"({"enabled":true,"delay":-50})", 77},
  };
  for (const auto& c : cases) {
    antiPassbackDelay = 77;
    processEvent(changeEvent("READER_SETTINGS", Json{{"antiPassback", Json::parse(c.value)}}));
    EXPECT_EQ(antiPassbackDelay, c.ticks) << c.value;
  }
}

// modeName may be a list or a single string, and there are two places for modes. An unknown name,
// or more than two names, does not keep the part that was understood: the modes become 0 and -1.
TEST(ChangeEvents, ReaderModes) {
  struct {
    const char* modeName;
    int first, second;
  } const cases[] = {{R"(["ONE_TO_N"])", 2, -1},
                     {R"("CARD_ONLY")", 3, -1},
                     {R"(["ONE_TO_N","CARD_ONLY"])", 2, 3},
                     {R"(["ONE_TO_N","CARD_ONLY","ONE_TO_N"])", 0, -1},
                     {R"(["BOGUS"])", 0, -1}};
  for (const auto& c : cases) {
    processEvent(changeEvent("READER_MODE_AUTHENTICATION", Json{{"modeName", Json::parse(c.modeName)}}));
    EXPECT_EQ(tarselMode[0], c.first) << c.modeName;
    EXPECT_EQ(tarselMode[1], c.second) << c.modeName;
  }
  processEvent(changeEvent("READER_MODE_AUTHENTICATION", Json::object()));
  EXPECT_EQ(tarselMode[0], 0) << "an absent modeName changes nothing";
}

TEST(ChangeEvents, SiteCodeCardsAndEnforce) {
  processEvent(changeEvent("READER_SETTINGS", Json::parse(R"({"siteCode":"ABCDEFGHIJKLMNOP","enforceDravoPacs":{"enabled":true}})")));
  EXPECT_EQ(sitecodeStr, "ABCDEFGHIJKL");
  EXPECT_EQ(enforceDravoPacs, 1);
  // Preset to the opposite of most of what the event carries, so that a flag left untouched would
  // fail the checks.
  enableDravo = enableMifare = enableTenlo = 1;
  reverseMifare = 0;
  processEvent(changeEvent("SYSTEM_CONFIGURATION",
                           Json::parse(R"({"cards":{"dravo":{"enabled":false},"mifare":{"enabled":true,"reverse":true},)"
                                       R"("tenlo":{"enabled":false}},"ble":{"tapInEnabled":false}})")));
  EXPECT_EQ(enableDravo, 0);
  EXPECT_EQ(enableMifare, 1);
  EXPECT_EQ(reverseMifare, 1);
  EXPECT_EQ(enableTenlo, 0);
  // Bluetooth has no switch of its own: it follows the options under "ble". Tap-in off turns it
  // off here, and pivotPassEnabled alone turns it on again below.
  EXPECT_EQ(enableBle, 0);
  processEvent(changeEvent("SYSTEM_CONFIGURATION", Json::parse(R"({"ble":{"pivotPassEnabled":true}})")));
  EXPECT_EQ(enableBle, 1);
  processEvent(changeEvent("SYSTEM_CONFIGURATION",
                           Json::parse(R"({"av":{"antiPassback":{"led":{"pattern":{"totalDuration":33}}}}})")));
  EXPECT_EQ(antiPassbackTemplate.led.totalDuration, 33);
  // Later tests compare whole scan frames, and those are built from these flags.
  enableDravo = enableMifare = enableTenlo = enableBle = 1;
  reverseMifare = 0;
}

// Events that drive the module, with the simulated module on a pty.
class EventsToTheModule : public ModuleOnPty {};

TEST_F(EventsToTheModule, IdleColourIsSentAtOnce) {
  processEvent(changeEvent("READER_SETTINGS", Json{{"ledIdleColour", "GREEN"}}));
  EXPECT_EQ(defaultLedIdleColour, GREEN);
  // The frame can be counted straight away because the fixture's write waits until the module has
  // dealt with the bytes.
  ASSERT_EQ(module_->frameCount(), 1u);
  EXPECT_EQ(module_->frames()[0], "000D443E44000000A605A003860102EE31");
  defaultLedIdleColour = RED;
}

TEST_F(EventsToTheModule, WiegandHold) {
  // Sends a hold event as it comes from the input: state 1 starts the hold and 0 ends it, and mode
  // decides whether inhibitWaitTrans is set along with inhibitReader.
  auto hold = [](int state, int mode) {
    processEvent(Json{{"correlationId", "w"}, {"from", "brevane"}, {"to", "brevane/event"}, {"type", "event"},
                      {"event", {{"description", "WIEGAND_HOLD_INPUT"}, {"state", state}, {"mode", mode}}}});
  };
  hold(1, 0);
  EXPECT_EQ(inhibitReader, 1);
  EXPECT_EQ(inhibitWaitTrans, 0);
  EXPECT_EQ(module_->frames().back(), "000A440A44000000A0028E002960");  // RF field off
  hold(1, 1);
  EXPECT_EQ(inhibitReader, 1);
  EXPECT_EQ(inhibitWaitTrans, 1);
  hold(0, 0);
  EXPECT_EQ(inhibitReader, 0);
  EXPECT_EQ(inhibitWaitTrans, 0);
  EXPECT_EQ(module_->frames().back(), "000D440A44000000A005A6038001027CBF");  // scan at once
  const size_t n = module_->frameCount();
  // A state given as a string and an event with another description are both ignored: neither flag
  // nor frame count moves.
  processEvent(Json{{"event", {{"description", "WIEGAND_HOLD_INPUT"}, {"state", "1"}, {"mode", 0}}}});
  processEvent(Json{{"event", {{"description", "OTHER"}, {"state", 1}, {"mode", 0}}}});
  EXPECT_EQ(inhibitReader, 0);
  EXPECT_EQ(module_->frameCount(), n);
}

TEST_F(EventsToTheModule, AutonomousModeSwitch) {
  autonomousModeOn = 0;
  EXPECT_EQ(switchAutonomousMode(true), 1);
  EXPECT_EQ(autonomousModeOn, 1);
  // The body starts at character 16, behind the eight header bytes. Tag 84 switches the mode on
  // and 83 switches it off.
  EXPECT_EQ(module_->frames().back().substr(16, 8), "A0028400");
  EXPECT_EQ(switchAutonomousMode(false), 1);
  EXPECT_EQ(autonomousModeOn, 0);
  EXPECT_EQ(module_->frames().back().substr(16, 8), "A0028300");
  module_->setSilent(true);
  // Set to 1 first, because the switch just before left 0, and a flag wrongly cleared by the
  // failed command could not be seen otherwise.
  autonomousModeOn = 1;
  EXPECT_EQ(switchAutonomousMode(false), 0);  // refused: the flag stays
  EXPECT_EQ(autonomousModeOn, 1);
  autonomousModeOn = 0;
}

TEST_F(EventsToTheModule, DefaultFeedbackTemplates) {
  // Both values differ from the defaults, so the checks below prove that the call wrote them.
  defaultLedIdleColour = BLUE;
  antiPassbackDelay = 5;
  setDefaultAvTemplates();
  EXPECT_EQ(module_->frames().back(), "000D443E44000000A605A0038601017503");  // idle red sent
  EXPECT_EQ(defaultLedIdleColour, RED);
  EXPECT_EQ(antiPassbackDelay, 200);
  // Each row refers to the global template itself rather than to a copy, so the comparison sees
  // what the call left there.
  struct {
    const AUDIO_VISUAL_TEMPLATE& t;
    int type;
    AV_PATTERN led, audio;
  } const expected[] = {
      {powerupComplete, 3, {1, 10, 1, 9, 2, 2}, {0, 9, 1, 2, 0, 1}},
      {dravoCredentialReadSuccess, 1, {1, 10, 6, 5, 2, 5}, {1, 8, 2, 2, 0, 1}},
      {credentialReadSuccess, 2, {1, 10, 6, 5, RED, 2}, {1, 9, 4, 5, 0, 1}},
      {antiPassbackTemplate, 4, {1, 8, 1, 2, 4, RED}, {0, 9, 1, 2, 0, 1}},
      {enrollmentMode, 5, {1, 10, 2, 2, 3, RED}, {0, 9, 1, 2, 0, 1}},
      {dravoCredentialReadFail, 6, {1, 10, 5, 5, RED, 0}, {1, 8, 2, 4, 0, 1}},
  };
  // Compares member by member, so that padding between members cannot decide the result.
  auto same = [](const AV_PATTERN& a, const AV_PATTERN& b) {
    return a.enabled == b.enabled && a.totalDuration == b.totalDuration && a.alternateTime == b.alternateTime &&
           a.initialTime == b.initialTime && a.alternateState == b.alternateState && a.initialState == b.initialState;
  };
  for (const auto& e : expected) {
    EXPECT_EQ(e.t.type, e.type);
    EXPECT_TRUE(same(e.t.led, e.led)) << e.type;
    EXPECT_TRUE(same(e.t.audio, e.audio)) << e.type;
  }
}

// The limit applies to the printed text, where {"blob":""} adds 11 characters: 4900 becomes 4911
// and fits a response, 5050 becomes 5061 and does not, but still fits the larger limit for events.
// No broker is started here, so true means that the text was within its limit, not that it was
// delivered.
TEST(Publishing, TooLongIsDroppedWholeWithALine) {
  Json big{{"to", "t/x"}, {"blob", std::string(6000, 'a')}};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(publishBounded("t/x", big, RESPONSE_OUT_BUF_LEN));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not sent"), std::string::npos);
  Json fits{{"blob", std::string(4900, 'a')}};
  EXPECT_TRUE(publishBounded("t/x", fits, RESPONSE_OUT_BUF_LEN));
  Json event{{"blob", std::string(5050, 'a')}};
  EXPECT_FALSE(publishBounded("t/x", event, RESPONSE_OUT_BUF_LEN));
  EXPECT_TRUE(publishBounded("t/x", event, JSON_OUT_BUF_LEN));
}

class LookupReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    clearRings();
    // The wait inside getResponse is counted down by the tick, so these tests need a running one.
    ASSERT_EQ(start_timer(TICK_MS, timer_handler), 0);
  }
  void TearDown() override {
    stop_timer();
    clearRings();
  }
};

TEST_F(LookupReplies, MatchExactlyOnANonEmptyId) {
  const Json request = createFixedRequest("tarsel/response", "dovane/request");
  const std::string id = request["correlationId"];
  ASSERT_EQ(id.size(), 36u);
  // Four near misses lie in front of the answer: an empty id, the first 8 characters of the right
  // one, a foreign id and none at all. getResponse throws them away on its way.
  mqttResponseQue.push(Json{{"correlationId", ""}, {"type", "response"}});
  mqttResponseQue.push(Json{{"correlationId", id.substr(0, 8)}, {"type", "response"}});
  mqttResponseQue.push(Json{{"correlationId", "other"}, {"type", "response"}});
  mqttResponseQue.push(Json{{"type", "response"}});
  mqttResponseQue.push(Json{{"correlationId", id}, {"type", "response"}, {"mark", 1}});
  ASSERT_EQ(getResponse(request, T_50_MS), 1);
  // A match is left at the front for the caller to read, and the caller has to release it.
  // Otherwise it stays in the ring in front of later responses.
  EXPECT_EQ(mqttResponseQue.front()["mark"], 1);
  EXPECT_EQ(mqttResponseQue.size(), 1u);
  mqttResponseQue.release();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(getResponse(request, T_50_MS), 0);
  // The bound is below 50 ms because a countdown set just before a tick loses most of its first
  // interval.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(35));
  mqttResponseQue.push(Json{{"correlationId", ""}, {"type", "response"}});
  EXPECT_EQ(getResponse(Json{{"correlationId", ""}}, T_50_MS), 0) << "an empty id matches nothing";
}

// With no tick at all (it is stopped when the port cannot be opened), the lookup wait still
// ends at its bound, and that bound is on the service's clock: a slow machine does not end
// the wait, a step of the clock does.
TEST(LookupWait, WithoutATickItEndsOnTheServicesClock) {
  clearRings();
  stop_timer();
  tarseltest::SteppedClock clock;
  const Json request = createFixedRequest("tarsel/response", "dovane/request");
  // getResponse blocks its caller, so it runs on another thread while this one moves the clock.
  auto wait = std::async(std::launch::async, [&] { return getResponse(request, T_50_MS); });
  // 200 ms of real time is four times the wait, yet it must still be running because the service's
  // clock has not moved.
  EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // T_50_MS counts ticks of 10 ms, so this steps over the full wait and 100 ms more.
  clock.step(10 * T_50_MS + 100);
  ASSERT_EQ(wait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(wait.get(), 0);
  // Without a tick nothing has counted this timer down, and it would still be running in the next
  // test.
  mqttResponseTimer = 0;
}

class BrokerLink : public testsupport::BrokerTest {};

TEST_F(BrokerLink, RequestsAnsweredAndHeldWhileACredentialWaits) {
  setenv("TARSEL_BROKER_HOST", "127.0.0.1", 1);
  setenv("TARSEL_BROKER_PORT", std::to_string(brokerPort()).c_str(), 1);
  initialiseMqtt();
  // A request published before the service has subscribed would be lost, and the test would wait
  // for a reply that never comes.
  ASSERT_TRUE(testsupport::waitUntil([] { return mqttSubscribedForTest(); }, 5000, 10));
  auto client = newClient();
  ASSERT_TRUE(client->subscribe("t/r"));
  // Turns of the main loop's broker step until `done` holds or timeoutMs has passed.
  auto turnUntil = [&](const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      checkMqtt();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  std::optional<std::string> reply;
  // Looks without waiting and keeps what it finds: the message is taken from the client and is
  // afterwards in `reply`.
  auto replied = [&] { return (reply = client->waitMessage("t/r", 0)).has_value(); };
  const std::string foo =
      R"({"correlationId":"c1","from":"t/r","to":"tarsel/request","type":"request","request":{"name":"FOO","params":[{}],"options":{}}})";
  ASSERT_TRUE(client->publish("tarsel/request", foo));
  ASSERT_TRUE(turnUntil(replied, 5000));
  // An unknown command is answered too, with result 4 and empty lists. The reply goes to the
  // sender's topic, with from and to exchanged.
  EXPECT_EQ(Json::parse(*reply), Json::parse(R"({"correlationId":"c1","from":"tarsel/request","to":"t/r","type":"response",)"
                                             R"("response":{"name":"FOO","params":[],"result":[],"return":{"result":4}}})"));

  // A running credential wait holds the response and every later message.
  enrolTagTimer = 100000;
  ASSERT_TRUE(client->publish("tarsel/request", foo));
  EXPECT_TRUE(turnUntil([] { return pendingRciResponse; }, 5000));
  const std::string second =
      R"({"correlationId":"c2","from":"t/r","to":"tarsel/request","type":"request","request":{"name":"SET_LED_COLOUR","params":[{}],"options":{}}})";
  ASSERT_TRUE(client->publish("tarsel/request", second));
  EXPECT_TRUE(turnUntil([] { return mqttPointerQue.size() == 1u; }, 5000)) << "the second request did not arrive";
  turnUntil([] { return false; }, 300);  // the loop turns on: both stay held
  EXPECT_FALSE(client->waitMessage("t/r", 200));
  EXPECT_EQ(mqttPointerQue.size(), 1u);

  // The wait ends even in autonomous mode: the held response answers 20, then the next goes.
  enrolTagTimer = 0;
  autonomousModeOn = 1;
  stopQuery = 1;  // no settings download: no tick runs in this test to end its reply wait
  checkReader();
  autonomousModeOn = 0;
  auto held = client->waitMessage("t/r", 2000);
  ASSERT_TRUE(held);
  // The held answer was built for FOO, which gave 4 above. The end of the wait replaces that
  // result with 20 before it is sent.
  EXPECT_EQ(Json::parse(*held)["response"]["return"]["result"], 20);
  ASSERT_TRUE(turnUntil(replied, 5000));
  EXPECT_EQ(Json::parse(*reply)["correlationId"], "c2");
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarsel
