// Envelopes: what basicChecks accepts, the response and event forms, field-map rendering.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/ipc/CIPCMessageHandler.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;

// Drives the static functions of CIPCMessageHandler and the field-map renderer with literal JSON,
// then compares whole documents or single members. kRequest is the common input: basicChecks gets
// it as text, createResponse gets the object that request() parses from it. Events go through
// expectEvent, which fixes their addressing and leaves the form of the id to isRandomUuid. Each
// test builds its own data, so the order in which they run does not matter.
const char kRequest[] =
    R"({"correlationId":"c1","from":"t/reply","to":"pellam/request","type":"request",)"
    R"("request":{"name":"x","params":[0],"options":{}}})";

json request() { return json::parse(kRequest); }

TEST(MessageHandler, BasicChecksRefuseAnythingButAnEnvelope) {
  // The list takes the conditions one by one: text that is no JSON or no object, then
  // correlationId, from and type each absent or of a wrong type, with an empty correlationId
  // refused as well. The last text is a complete envelope that lacks only its closing brace.
  const char* const refused[] = {
      "not json", "[]", "\"text\"", "{}",
      R"({"from":"t/reply","type":"request"})",
      R"({"correlationId":"","from":"t/reply","type":"request"})",
      R"({"correlationId":7,"from":"t/reply","type":"request"})",
      R"({"correlationId":"c1","type":"request"})",
      R"({"correlationId":"c1","from":1,"type":"request"})",
      R"({"correlationId":"c1","from":"t/reply"})",
      R"({"correlationId":"c1","from":"t/reply","type":null})",
      "{\"correlationId\":\"c1\",\"from\":\"t/reply\",\"type\":\"request\"",
  };
  for (const char* payload : refused) {
    // The string is a marker: a refused payload must leave the output exactly as the caller had
    // it, not null or half filled.
    json out = "untouched";
    EXPECT_FALSE(CIPCMessageHandler::basicChecks(payload, out)) << payload;
    EXPECT_EQ(out, "untouched");
  }
  json out;
  ASSERT_TRUE(CIPCMessageHandler::basicChecks(kRequest, out));
  EXPECT_EQ(out, request());
}

TEST(MessageHandler, ResponseAddressesTheRequesterWithItsCorrelation) {
  const json r = CIPCMessageHandler::createResponse(request(), SUB_SYSTEM_JSON, 302, std::string("text"));
  // The whole object is compared, so an additional member fails too: the request's "options" must
  // not be echoed, while name and params are. "to" comes from the request's "from".
  const json expected = json::parse(
      R"({"correlationId":"c1","from":"pellam","to":"t/reply","type":"response",)"
      R"("response":{"name":"x","params":[0],"result":"text","return":{"subSystem":1,"code":302}}})");
  EXPECT_EQ(r, expected);

  EXPECT_EQ(CIPCMessageHandler::createResponse(request(), SUB_SYSTEM_ZYLINK, 0, int64_t{-5})["response"]["result"], -5);

  // The map refers to this variable through std::ref and does not copy it, so it has to outlive
  // every rendering of the map.
  uint16_t word = 7;
  FieldMap map{{"b", true}, {"n", uint32_t{9}}, {"w", std::ref(word)}};
  const json m = CIPCMessageHandler::createResponse(request(), SUB_SYSTEM_ZYLINK, 0, map);
  EXPECT_EQ(m["response"]["result"], json::parse(R"({"b":true,"n":9,"w":7})"));

  // An empty map in the list still takes its place, as {} and not as null.
  const json l = CIPCMessageHandler::createResponse(request(), SUB_SYSTEM_ZYLINK, 0,
                                                    std::vector<FieldMap>{map, FieldMap{}});
  EXPECT_EQ(l["response"]["result"], json::parse(R"([{"b":true,"n":9,"w":7},{}])"));

  const json s = CIPCMessageHandler::createSimpleResponse(request(), SUB_SYSTEM_CONTROLLER, 0);
  // The member must be absent, not null. contains() is the way to ask, because operator[] on a
  // const json requires the key to exist.
  EXPECT_FALSE(s["response"].contains("result"));
  EXPECT_EQ(s["response"]["return"], json::parse(R"({"subSystem":2,"code":0})"));
  EXPECT_EQ(s["to"], "t/reply");
}

TEST(MessageHandler, ResponseToARequestWithoutItsBodyLeavesTheMembersOut) {
  json out;
  // An envelope passes with no "request" body and with a type other than "request", so the
  // response functions have to cope with input that has neither name nor params.
  ASSERT_TRUE(CIPCMessageHandler::basicChecks(R"({"correlationId":"c2","from":"t","type":"event"})", out));
  const json r = CIPCMessageHandler::createSimpleResponse(out, SUB_SYSTEM_CONTROLLER, 1);
  EXPECT_EQ(r["correlationId"], "c2");
  EXPECT_FALSE(r["response"].contains("name"));
  EXPECT_FALSE(r["response"].contains("params"));
}

// A random (version 4) UUID in lower case: 8-4-4-4-12 hexadecimal digits.
bool isRandomUuid(const std::string& id) {
  // The length comes first because the || stops there, before id[14] and id[19] are read. Index 14
  // (8+1+4+1) opens the third group and holds the version; index 19 opens the fourth, where 8, 9,
  // a or b means that the top two bits are 10.
  if (id.size() != 36 || id[14] != '4' || std::string("89ab").find(id[19]) == std::string::npos) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : std::string("0123456789abcdef").find(id[i]) == std::string::npos) return false;
  }
  return true;
}

void expectEvent(const json& e, const std::string& name) {
  // An ASSERT leaves only this helper, not the test that called it. It stands before
  // get<std::string>(), which would throw on any other type.
  ASSERT_TRUE(e["correlationId"].is_string());
  EXPECT_TRUE(isRandomUuid(e["correlationId"].get<std::string>())) << e.dump();
  EXPECT_EQ(e["from"], "pellam");
  EXPECT_EQ(e["to"], "pellam/event");
  EXPECT_EQ(e["type"], "event");
  EXPECT_EQ(e["event"]["name"], name);
  // The library keeps signed and unsigned numbers apart, so a subsystem stored as a signed integer
  // fails here even with the right value.
  EXPECT_TRUE(e["event"]["subSystem"].is_number_unsigned());
  EXPECT_TRUE(e["event"]["attributes"].is_object());
}

TEST(MessageHandler, EventsCarryANewIdAndTheirAttributes) {
  const json startup = CIPCMessageHandler::createStartupEvent("PELLAM");
  expectEvent(startup, "STARTUP");
  EXPECT_EQ(startup["event"]["attributes"]["source"], "PELLAM");
  // A constant id would pass the format check; only a second event with the same argument shows
  // that the id is new each time.
  EXPECT_NE(startup["correlationId"], CIPCMessageHandler::createStartupEvent("PELLAM")["correlationId"]);

  const std::pair<json, const char*> progress[] = {
      {CIPCMessageHandler::createCapturingEvent("t-1"), "CAPTURING"},
      {CIPCMessageHandler::createCapturedEvent("t-1"), "CAPTURED"},
      {CIPCMessageHandler::createFingerLiftEvent("t-1"), "FINGER_LIFT"},
  };
  for (const auto& [e, name] : progress) {
    expectEvent(e, name);
    EXPECT_EQ(e["event"]["attributes"]["triggerId"], "t-1");
  }

  const json capture = CIPCMessageHandler::createCaptureEvent(
      json::parse(R"({"spoofScore":3,"minutia":[],"triggerId":"t-1"})"));
  expectEvent(capture, "CAPTURE");
  EXPECT_EQ(capture["event"]["attributes"]["spoofScore"], 3);

  FieldMap map{{"eLastStatus", std::string("STATUS_ID_MATCH")}, {"nIDScore", int32_t{-1}}};
  // The exact comparison below also proves that neither "NOT_SET" argument turns up among the
  // attributes.
  const json id = CIPCMessageHandler::createEvent(SUB_SYSTEM_ZYLINK, map, "IDENTIFICATION", "NOT_SET", "NOT_SET");
  expectEvent(id, "IDENTIFICATION");
  EXPECT_EQ(id["event"]["attributes"], json::parse(R"({"eLastStatus":"STATUS_ID_MATCH","nIDScore":-1})"));
}

TEST(FieldMap, ReferencesRenderTheFieldAtTheTimeOfTheCall) {
  struct Record {
    uint16_t word = 1;
    uint32_t dword = 2;
    char text[4] = {'a', 'b', 0, 0};
  } record;
  // Three entries refer to the record and "copy" holds the value word had here. After the changes
  // below, "word" therefore renders as 65535 while "copy" stays 1.
  FieldMap map{{"dword", std::ref(record.dword)},
               {"text", FieldCharArray{record.text, sizeof record.text}},
               {"word", std::ref(record.word)},
               {"copy", uint16_t{record.word}}};
  EXPECT_EQ(renderFieldMap(map), json::parse(R"({"copy":1,"dword":2,"text":"ab","word":1})"));
  record.word = 65535;
  // Above the signed 32-bit limit of 2147483647: a conversion through int32_t would render
  // -294967296.
  record.dword = 4000000000u;
  std::memcpy(record.text, "wxyz", 4);  // no terminating zero: read to the array's end only
  EXPECT_EQ(renderFieldMap(map), json::parse(R"({"copy":1,"dword":4000000000,"text":"wxyz","word":65535})"));
  EXPECT_EQ(renderFieldValue(int32_t{-7}), -7);
  EXPECT_EQ(renderFieldValue(std::string("s")), "s");
}

}  // namespace

namespace {

// The controller emulation subscribes to pellam/event and raises transactions from members it
// finds at the top (name, subSystem, attributes, request) or in "event" (status with pacs
// data, description, relay name and value, grant, lockdown, door states). The bridge's
// events keep their name and subsystem inside "event" and their data inside "attributes".
TEST(MessageHandler, EventsCarryNoMemberTheControllerEmulationActsOn) {
  const nlohmann::json capture = nlohmann::json::parse(R"({"spoofScore":3,"minutia":[],"triggerId":"t"})");
  FieldMap identification{{"eLastStatus", std::string("STATUS_ID_USER_FOUND")}, {"szUserID", std::string("u")}};
  // The list is kept by hand: a new kind of event is covered only once it is added here.
  const nlohmann::json events[] = {
      CIPCMessageHandler::createStartupEvent("PELLAM"),
      CIPCMessageHandler::createCapturingEvent("t"),
      CIPCMessageHandler::createCapturedEvent("t"),
      CIPCMessageHandler::createFingerLiftEvent("t"),
      CIPCMessageHandler::createCaptureEvent(capture),
      CIPCMessageHandler::createEvent(SUB_SYSTEM_ZYLINK, identification, "IDENTIFICATION", "NOT_SET", "NOT_SET"),
  };
  for (const nlohmann::json& e : events) {
    for (const char* top : {"name", "subSystem", "attributes", "request"}) EXPECT_FALSE(e.contains(top)) << e.dump();
    // Only direct members of "event" are looked up; the same names inside "attributes" would not
    // fail this test.
    for (const char* inner : {"status", "pacsData", "pacsBits", "description", "rawPacsData", "rawBits", "value",
                              "subType", "grant", "lockdown", "doorForced", "doorHeld"})
      EXPECT_FALSE(e["event"].contains(inner)) << e.dump();
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
