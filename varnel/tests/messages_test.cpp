// Envelope, pending-request table, queue, result codes, trace redaction, timer and configuration.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/TQueueConcurrent.h"
#include "config.h"
#include "function_type.h"
#include "harness.h"
#include "ipc_event_message.h"
#include "mqtt.h"
#include "mqtt_dictionary.h"
#include "timer.h"

namespace READER_UNITY_ID {

using nlohmann::json;

// Tests the message layer piece by piece: result codes, the pending-request table, response and
// event envelopes, the blocking queue, trace redaction, capability texts, configuration and the
// timer. A request is first added to the table under its id, then given a response name, and
// finally consumed when the response skeleton is built from it. Most tests use local objects, but
// the skeleton test works on the shared MQTT::processQueue and must leave its id removed. This
// helper makes ids that differ in the last byte, with a fixed first byte so that none is nil.
Uuid id(uint8_t last) {
  Uuid u{};
  u[0] = 0x11;
  u[15] = last;
  return u;
}

// The returned string is a copy, so it stays valid after json_object_put() frees the object that
// owns the json-c buffer.
std::string text(json_object* obj) { return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN); }

TEST(ResultCodes, TextAndIpcCodeOfEachOsdpResult) {
  struct Case {
    unsigned code;
    const char* text;
    int ipc;
  } cases[] = {{0, "Success", 0},        {1, "Length error", -3},         {2, "No response", -2},
               {3, "Unexpected Response", -3}, {4, "Busy", 0},            {5, "CRC/Checksum failed", -3},
               {6, "MAC Error", -3},     {7, "NAK", -3},                  {8, "Wrong address", -3},
               {9, "Out of sequence", -3}, {10, "Not supported", -1},     {11, "Security error", -1},
               {12, "Device offline", -1}, {13, "NAK Security", -1},      {14, "Exception", -1},
               {15, "Address is already occupied", -1}, {255, "Unknown error", -1}, {200, "", -1}, {16, "", -1}};
  // Codes without a text, such as 16 and 200, still produce both members, with an empty value and
  // -1. Busy (4) maps to 0 like success.
  for (const auto& c : cases) {
    json_object* result = json_object_new_object();
    MQTT::OsdpCodeToJsonResult(c.code, result);
    // Comparing parsed JSON makes the check independent of member order.
    EXPECT_EQ(json::parse(text(result)), json({{"value", c.text}, {"valueCode", c.ipc}})) << c.code;
    json_object_put(result);
  }
  std::string unchanged = "kept";
  MQTT::TranslateOsdpResulToText(200, unchanged);
  // An unknown code leaves the caller's string untouched, so callers must initialise it
  // themselves.
  EXPECT_EQ(unchanged, "kept");
  MQTT::OsdpCodeToJsonResult(0, nullptr);  // no result object: nothing to fill
}

TEST(PendingRequests, FirstEntryWinsAndRemoveTakesOne) {
  MqttDictionary d;
  std::string from, response;
  EXPECT_FALSE(d.find(id(1), from, response));
  EXPECT_FALSE(d.setResponse(id(1), "X"));
  d.add(id(1), "a/r", "error");
  d.add(id(1), "b/r", "error");  // duplicates allowed
  d.add(id(2), "c/r", "error");
  // With two entries under one id, only the earlier one gets the name. The second still holds
  // "error" when it surfaces after the removal.
  EXPECT_TRUE(d.setResponse(id(1), "RESPONSE_VERSION"));
  ASSERT_TRUE(d.find(id(1), from, response));
  EXPECT_EQ(from, "a/r");
  EXPECT_EQ(response, "RESPONSE_VERSION");
  d.remove(id(1));
  ASSERT_TRUE(d.find(id(1), from, response));
  EXPECT_EQ(from, "b/r");
  EXPECT_EQ(response, "error");
  d.remove(id(1));
  // Removing an id that is already gone does nothing, so the entry for id 2 survives and the size
  // stays 1.
  d.remove(id(1));
  EXPECT_FALSE(d.find(id(1), from, response));
  EXPECT_EQ(d.size(), 1u);
}

TEST(ResponseSkeleton, TakesTopicAndNameFromThePendingEntryAndRemovesIt) {
  // The entry must exist before the skeleton is built, since the destination topic and the name
  // are read from it.
  MQTT::processQueue.add(id(7), "t/r", "error");
  MQTT::processQueue.setResponse(id(7), "RESPONSE_UART");
  json_object *message, *attrs, *result;
  MQTT::responseBaseMessage(message, attrs, result, id(7));
  const std::string t = text(message);
  EXPECT_EQ(varneltest::memberOrder(t),
            (std::vector<std::string>{"deviceID", "correlationId", "from", "type", "to", "name", "attributes", "result"}));
  json j = json::parse(t);
  EXPECT_EQ(j["to"], "t/r");
  EXPECT_EQ(j["name"], "RESPONSE_UART");
  EXPECT_EQ(j["correlationId"], uuidText(id(7)));
  std::string from, response;
  // Building the skeleton has consumed the entry, so one pending request yields one addressed
  // response.
  EXPECT_FALSE(MQTT::processQueue.find(id(7), from, response));
  // Attributes and result are members of the message, so releasing the message releases them as
  // well.
  json_object_put(message);

  // No longer pending: no "to", and publishing drops it without failing.
  MQTT::responseBaseMessage(message, result, id(7));
  j = json::parse(text(message));
  EXPECT_FALSE(j.contains("to"));
  EXPECT_FALSE(j.contains("name"));
  EXPECT_EQ(MQTT::sendMessage(message, true), 0);
}

TEST(Uuids, CanonicalTextOnlyAndNeverNil) {
  Uuid u{};
  EXPECT_TRUE(parseUuid("6F1C3A52-9D0E-4B7A-8C21-3E5F7A9B0C1D", u));
  // Upper-case input is accepted, but the text form is always lower case, so ids should be
  // compared in that form.
  EXPECT_EQ(uuidText(u), "6f1c3a52-9d0e-4b7a-8c21-3e5f7a9b0c1d");
  // Covers empty and short text, one trailing character, a wrong separator and the nil id, which
  // is refused despite its correct layout.
  for (const char* bad : {"", "6f1c3a52", "6f1c3a52-9d0e-4b7a-8c21-3e5f7a9b0c1dX", "6f1c3a52x9d0e-4b7a-8c21-3e5f7a9b0c1d",
                          "00000000-0000-0000-0000-000000000000"}) {
    EXPECT_FALSE(parseUuid(bad, u)) << bad;
  }
  EXPECT_FALSE(parseUuid(nullptr, u));
}

TEST(EventMessages, EnvelopeOrderFreshIdsAndAttributesLast) {
  EventMessage a("TERMINAL_TAMPER");
  EventMessage b("lpc/event", "LPC_PSU_STATUS");
  a.addInt("address", 3);
  // The last argument caps the length: a limit of 2 cuts abc to ab, while a limit of 10 on two
  // bytes takes just those two.
  a.addString("data", std::vector<uint8_t>{'a', 'b', 'c'}, 2);
  a.addString("all", std::vector<uint8_t>{'x', 'y'}, 10);
  json_object* ja = a.toJson();
  json_object* jb = b.toJson();
  const std::string ta = text(ja);
  // Events place "to" before "type", whereas response skeletons place it after.
  EXPECT_EQ(varneltest::memberOrder(ta),
            (std::vector<std::string>{"deviceID", "correlationId", "from", "to", "type", "name", "attributes"}));
  EXPECT_EQ(varneltest::memberOrder(ta, "attributes"), (std::vector<std::string>{"address", "data", "all"}));
  json pa = json::parse(ta), pb = json::parse(text(jb));
  // The one-argument constructor falls back to varnel/event as its destination; the two-argument
  // form supplies its own.
  EXPECT_EQ(pa["to"], "varnel/event");
  EXPECT_EQ(pa["from"], "varnel/event");
  EXPECT_EQ(pa["type"], "event");
  EXPECT_EQ(pa["attributes"], json({{"address", 3}, {"data", "ab"}, {"all", "xy"}}));
  EXPECT_EQ(pb["to"], "lpc/event");
  EXPECT_NE(pa["correlationId"], pb["correlationId"]);
  json_object_put(ja);
  json_object_put(jb);
  EventMessage unsent("NEVER_SENT");  // freed with the message
}

TEST(Queue, TimedTakeReportsEmptinessAndWakesOnAppend) {
  TQueueConcurrent<JsonPtr> q;
  bool empty = false;
  // On timeout the result is a default value and the flag is set, so callers must test the flag
  // before using the result.
  JsonPtr none = q.pop_front_timeout(empty, std::chrono::milliseconds(20));
  EXPECT_TRUE(empty);
  EXPECT_EQ(none, nullptr);

  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.emplace_back(JsonPtr(json_object_new_int(7)));
  });
  JsonPtr got = q.pop_front_timeout(empty, std::chrono::seconds(10));
  // Joining comes before the ASSERT because a failed ASSERT returns from the test, and destroying
  // a joinable std::thread terminates the process.
  producer.join();
  EXPECT_FALSE(empty);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(json_object_get_int(got.get()), 7);

  TQueueConcurrent<int> ints;
  ints.emplace_back(1);
  ints.emplace_back(2);
  EXPECT_EQ(ints.pop_front_timeout(empty, std::chrono::microseconds(1)), 1);
  ints.clear();
  // A 0 here looks like a stored 0; only the flag tells the two apart.
  EXPECT_EQ(ints.pop_front_timeout(empty, std::chrono::microseconds(1)), 0);
  EXPECT_TRUE(empty);
}

TEST(Traces, KeyMaterialIsNeverShown) {
  const std::string key = "00112233445566778899aabbccddeeff";
  // The key appears under a "key" member, under another name in a KEYSET message, as a bare array
  // element, and nested inside an array. The last payload lacks its closing brace, so redaction
  // must also cover text that does not parse.
  for (const std::string& payload :
       {R"({"name":"REQUEST_PD_KEY","attributes":{"address":1,"key":")" + key + R"("}})",
        R"({"name":"REQUEST_KEYSET","attributes":{"k":")" + key + R"("}})",
        R"({"name":"EVENT_KEYSET","attributes":[")" + key + R"("]})",
        R"({"name":"X","a":[{"b":{"key":")" + key + R"("}}]})", R"({"name":"X","key":")" + key + R"(" )"}) {
    EXPECT_EQ(MQTT::traceText(payload).find(key), std::string::npos) << payload;
  }
  // A payload without key material keeps its content; parsing both sides ignores formatting.
  EXPECT_EQ(json::parse(MQTT::traceText(R"({"name":"REQUEST_VERSION","attributes":{"a":1}})")),
            json::parse(R"({"name":"REQUEST_VERSION","attributes":{"a":1}})"));
}

TEST(Capabilities, VocabularyTexts) {
  EXPECT_EQ(capability::functionText(FC_COMMUNICATION_SECURITY), "COMMUNICATION_SECURITY");
  EXPECT_EQ(capability::functionText(FC_BIOMETRICS), "BIOMETRICS");
  EXPECT_EQ(capability::functionText(0), "");
  // Function codes outside the vocabulary give an empty text, while unknown compliance levels give
  // "Undefined".
  EXPECT_EQ(capability::functionText(FC_NEXT), "");
  EXPECT_EQ(capability::complianceText(4, 3), "TIMED_BI_COLOUR_LEDS");
  EXPECT_EQ(capability::complianceText(8, 0), "CHECKSUM");
  EXPECT_EQ(capability::complianceText(8, 1), "CRC16");
  EXPECT_EQ(capability::complianceText(10, 0), "Undefined");
  EXPECT_EQ(capability::complianceText(1, 0), "Undefined");
}

TEST(Configuration, ModeWordsAreExact) {
  EXPECT_EQ(Config::getSystemMode("pd"), READER);
  EXPECT_EQ(Config::getSystemMode("cp"), CONTR);
  // Matching is case-sensitive and does no trimming, so "PD" and "pd " both end up UNDEFINED.
  for (const char* other : {"PD", "CP", "", "pd ", "reader", "cpx"}) EXPECT_EQ(Config::getSystemMode(other), UNDEFINED);
  auto& cfg = Config::getInstance();
  EXPECT_EQ(&cfg, &Config::getInstance());
  EXPECT_EQ(cfg.ver.appMajorVersion, 3);
  EXPECT_EQ(cfg.ver.appMinorVersion, 32);
}

std::atomic<int64_t> g_nowMs{0};
// Reads the global counter, so tests move time by assigning to it instead of sleeping.
Timer::Clock::time_point fakeNow() { return Timer::Clock::time_point(std::chrono::milliseconds(g_nowMs.load())); }

TEST(Timers, DeadlineOnAnInjectedClock) {
  g_nowMs = 1000;
  // Started at 1000 with 160 ms, the deadline is 1160: at 1159 the timer still runs, at 1160 it
  // has expired.
  Timer t(160, fakeNow);
  EXPECT_TRUE(t.isExpired()) << "never started";
  t.start();
  EXPECT_FALSE(t.isExpired());
  EXPECT_EQ(t.remainingMs(), 160u);
  g_nowMs += 159;
  EXPECT_FALSE(t.isExpired());
  g_nowMs += 1;
  EXPECT_TRUE(t.isExpired()) << "expired at its end";
  EXPECT_EQ(t.remainingMs(), 0u);
  t.start();
  t.stop();
  EXPECT_TRUE(t.isExpired());
  // Stopping moves the end to 1 ms before now, here 1159, which makes the timer count as expired
  // at once.
  EXPECT_EQ(t.end, fakeNow() - std::chrono::milliseconds(1));
}

}  // namespace READER_UNITY_ID
