// Request members of the wrong kind or outside their field, through the dispatcher on the
// simulated engine: each is refused with the SUB_SYSTEM 1 type or range error naming the
// member before the command reaches the sensor, never read as something else or cut to fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellam/src/RequestFields.h"
#include "pellam/tests/bridge_flows_fixture.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;
using namespace flows;

// One row of the refusal table: a request to send, the exact answer it must get, and the engine
// command whose absence from the trace proves the refusal came first. `code` is checked together
// with subSystem 1, and `message` is compared whole, so a change of wording in the readers breaks
// rows here.
struct Refused {
  const char* name;
  json params;
  // Held as plain json rather than as an object because some rows pass a string or an array here,
  // to be refused as options of the wrong kind.
  json options;
  int code;             // 302 type error, 406 range error
  std::string message;  // the whole answer, in the bridge's words
  const char* command;  // the engine command that must not be sent
};

std::string Expected(const Refused& c) { return c.message; }

// The id of the fault a read raises, or -1 when it raises none.
template <typename Read>
int FaultId(Read read) {
  // Only a Fault becomes an id. Any other exception, such as one from the JSON library, passes
  // through to the test instead of being counted as a refusal.
  try {
    read();
  } catch (const requestfields::Fault& f) {
    return f.id();
  }
  return -1;
}

TEST(RequestFields, WrongKindsAndNumbersOutsideTheirFieldAreRefused) {
  // A filled-in user record, so that in the rows using it the only bad value is the one the
  // expected message names.
  const json user = {{"nGroupID", 1}, {"szUserID", "carol"}, {"nFinger", "RIGHT_INDEX_FINGER"}, {"nInstances", 1}};
  json bigInstances = user;
  bigInstances["nInstances"] = 1e300;
  const json enrol = {0, 1, 3, "carol", "RIGHT_INDEX_FINGER"};
  json enrolFraction = enrol;
  // Element 2 of the parameters is what the answer calls instancesPerFinger. The value 1.5 lies
  // inside the numeric range, so only the whole-number check can refuse it.
  enrolFraction[2] = 1.5;
  const json one = Slots({RecordA()});
  const json obj = json::object();
  // In these braces a list made only of pairs that start with a string becomes a JSON object, and
  // any other list an array: {0, {1, 2}} puts an array where K600_Set_Cmd wants an object. Some
  // rows also fix the order of the checks: K600_ID_Set_User_Record with an empty object for the
  // user and 6e6 in the template must name fingerTemplate[0], not a missing user member.
  const std::vector<Refused> cases = {
      {"K600_ID_Enroll_User_Record", enrol, "x", 302, "options: type must be object, but is string", "118"},
      {"K600_ID_Enroll_User_Record", enrol, json::array(), 302, "options: type must be object, but is array", "118"},
      {"K600_ID_Enroll_User_Record", enrol, {{"returnTemplate", 1}}, 302,
       "returnTemplate: type must be boolean, but is number", "118"},
      {"K600_ID_Enroll_User_Record", enrolFraction, obj, 302,
       "instancesPerFinger: type must be an integer, but is the fraction 1.5", "118"},
      {"K600_ID_Enroll_User_Record", enrol, {{"truncatedTemplateSize", 6e12}}, 406,
       "truncatedTemplateSize: 6000000000000.0 is out of range 0 to 4294967295", "118"},
      {"K600_Set_Cmd", {0, {1, 2}}, obj, 302, "values: type must be object, but is array", "77"},
      {"K600_Set_Cmd", {0, {{"TimeOut", 70000}}}, obj, 406, "TimeOut: 70000 is out of range 0 to 65535", "77"},
      {"K600_ID_Identify_378", {0, one, 300}, obj, 406, "fingerInstances: 300 is out of range 0 to 255", "119"},
      {"K600_ID_Identify_378", {0, json::array({0}), 6e6}, obj, 406, "fingerInstances: 6000000.0 is out of range 0 to 255", "119"},
      {"K600_ID_Identify_378", {0, json::array({6e6}), 1}, obj, 406, "fingerTemplates[0]: 6000000.0 is out of range 0 to 255",
       "119"},
      {"Identify_From_Template", {0, {0, 1e300}, 1}, obj, 406, "fingerTemplates[1]: 1e+300 is out of range 0 to 255",
       "119"},
      {"K600_ID_Set_User_Record", {0, obj, json::array({6e6})}, obj, 406, "fingerTemplate[0]: 6000000.0 is out of range 0 to 255",
       "117"},
      {"K600_ID_Set_User_Record", {0, user, {1, 999}}, obj, 406, "fingerTemplate[1]: 999 is out of range 0 to 255",
       "117"},
      {"K600_ID_Set_User_Record", {0, user, json::array({-1.5})}, obj, 302,
       "fingerTemplate[0]: type must be an integer, but is the fraction -1.5", "117"},
      {"K600_ID_Set_User_Record", {0, user, json::array({-1})}, obj, 406, "fingerTemplate[0]: -1 is out of range 0 to 255", "117"},
      {"K600_ID_Set_User_Record", {0, bigInstances, one}, obj, 406,
       "nInstances: 1e+300 is out of range 0 to 4294967295", "117"},
      {"K600_ID_Set_User_Record", {0, json::array({1}), one}, obj, 302, "commandValues: type must be object, but is array", "117"},
      {"Truncate_Template", {0, 1, 500, json::array({1e300})}, obj, 406, "fingerTemplate[0]: 1e+300 is out of range 0 to 255",
       "89"},
      {"Truncate_Template", {0, 1, -1.5, one}, obj, 302, "maxSize: type must be an integer, but is the fraction -1.5",
       "89"},
      {"K600_ID_Set_Working_DB", {0, 6e12}, obj, 406, "groupId: 6000000000000.0 is out of range 0 to 4294967295",
       "113"},
      {"K600_ID_Set_Working_DB", {-1.5, 1}, obj, 302, "deviceId: type must be an integer, but is the fraction -1.5",
       "113"},
      {"K600_ID_Set_Working_DB", {0, 4294967296}, obj, 406, "groupId: 4294967296 is out of range 0 to 4294967295",
       "113"},
      {"Verify_Template_Capture", {0, "abc"}, obj, 302, "fingerTemplates: type must be array, but is string", "164"},
      {"Verify_Template_Capture", {0, json::array({json::array({256})})}, obj, 406, "fingerTemplates[0][0]: 256 is out of range 0 to 255",
       "164"},
      {"K600_ID_Identify", {0}, "x", 302, "options: type must be object, but is string", "121"},
      {"K600_ID_Identify", {0}, {{"timeout", -1}}, 406, "timeout: -1 is out of range 0 to 4294967295", "121"},
      {"K600_Set_Option", {0, "x"}, obj, 302, "option: type must be object, but is string", "88"},
      {"K600_ID_Create_DB", {0, json::array({1})}, obj, 302, "values: type must be object, but is array", "112"},
      {"K600_ID_Set_Parameters", {0, {{"nSecurityLevel", 4294967296}}}, obj, 406,
       "nSecurityLevel: 4294967296 is out of range 0 to 4294967295", "127"},
      {"K600_ID_Delete_User_Record", {0, json::array(), true}, obj, 302,
       "commandValues: type must be object, but is array", "124"},
      {"List_Users", {0, 1e300}, obj, 406, "db: 1e+300 is out of range 0 to 4294967295", "122"},
      {"Verify_User_ID", {0, 1, "alice", 2.5}, obj, 302, "instances: type must be an integer, but is the fraction 2.5",
       "116"},
  };
  // One bridge serves all the rows, with no group prepared, so a refusal may not depend on the
  // engine's state and must leave the bridge able to answer the next row.
  Bridge b;
  for (const Refused& c : cases) {
    const json request = Request("f", c.name, c.params, c.options);
    SCOPED_TRACE(request.dump());
    // Marks the end of the trace before the request runs, so that the search for the command below
    // sees just what this row added and not lines left by earlier ones.
    const size_t from = TraceSize();
    const auto a = b.Run(request);
    // Stops the test here if the count is wrong, since the lines below read a[0].
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]["correlationId"], "f");
    EXPECT_EQ(a[0]["response"]["return"], Return(1, c.code));
    EXPECT_EQ(a[0]["response"]["result"], Expected(c));
    EXPECT_TRUE(TraceCodes(from, c.command).empty());
  }
  // Checked once after the loop, so an event raised by any of the refused requests fails the test.
  EXPECT_TRUE(b.Events().empty());
}

// A whole number written with a fraction part or an exponent is the number it names.
TEST(RequestFields, WholeNumbersInAnyNotationAreTaken) {
  Bridge b;
  // Unlike the refused rows above, this request has to succeed in the engine, so the group is set
  // up first. The JSON library stores 0.0 and 1e0 as floating-point values, which sends both
  // through the readers' whole-number check.
  PrepareGroup(b);
  const auto a = b.Run(Request("w", "K600_ID_Set_Working_DB", {0.0, 1e0}));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["response"]["return"], Return(0, 0)) << a[0].dump();
}

// Calls the readers directly, without a bridge, to pin down their limits: the largest value of a
// field passes in integer and in exponent form, and -0.0 counts as zero rather than as a negative
// number.
TEST(RequestFields, CheckedReaders) {
  using namespace requestfields;
  EXPECT_EQ(Unsigned<uint8_t>(json(255), "b"), 255);
  EXPECT_EQ(Unsigned<uint8_t>(json::parse("2.0"), "b"), 2);
  EXPECT_EQ(Unsigned<uint32_t>(json::parse("4294967295"), "u"), 4294967295u);
  EXPECT_EQ(Unsigned<uint32_t>(json::parse("4.294967295e9"), "u"), 4294967295u);
  EXPECT_EQ(Unsigned<uint16_t>(json::parse("-0.0"), "w"), 0);
  // Numbers far outside the field, however written, are refused before any conversion.
  for (const char* text : {"256", "-1", "6e6", "1e300", "-1e300", "4294967296", "18446744073709551615",
                           "-9223372036854775808", "1e400"}) {
    SCOPED_TRACE(text);
    // Declared outside the try so that the catch covers parsing alone; a fault raised by the
    // reader further down cannot be mistaken for a parser refusal.
    json value;
    try {
      value = json::parse(text);
    } catch (const json::exception&) {
      continue;  // a number the parser itself refuses (1e400) never reaches a field
    }
    // The texts cover the three ways the library stores a number: 256 is unsigned, -1 signed and
    // 6e6 floating-point. All are whole numbers, so the answer must be the range error and not the
    // type error.
    EXPECT_EQ(FaultId([&] { Unsigned<uint8_t>(value, "b"); }), kRangeError);
  }
  // A fraction is a type error even when it is also out of range: 255.5 and -1.5 lie outside 0 to
  // 255, yet neither may give the range error.
  for (const char* text : {"1.5", "-1.5", "0.1", "255.5"})
    EXPECT_EQ(FaultId([&] { Unsigned<uint8_t>(json::parse(text), "b"); }), kTypeError) << text;
  // Nothing is converted to a number: the string "1" is not 1, true is not 1 and null is not 0.
  for (const json& value : {json("1"), json(true), json(nullptr), json::array(), json::object()})
    EXPECT_EQ(FaultId([&] { Unsigned<uint32_t>(value, "u"); }), kTypeError) << value.dump();
  EXPECT_EQ(requestfields::Bytes(json::parse("[0, 255, 7.0]"), "t"), (std::vector<unsigned char>{0, 255, 7}));
  // An object is refused even when its key looks like an index, and the next line does the same
  // for a string, which must not be read as its character bytes.
  EXPECT_EQ(FaultId([] { requestfields::Bytes(json::parse(R"({"0": 1})"), "t"); }), kTypeError);
  EXPECT_EQ(FaultId([] { requestfields::Bytes(json("abc"), "t"); }), kTypeError);
  EXPECT_EQ(FaultId([] { Flag(json(1), "f"); }), kTypeError);
  EXPECT_EQ(FaultId([] { Text(json(1), "s"); }), kTypeError);
  EXPECT_EQ(FaultId([] { Object(json::array(), "o"); }), kTypeError);
  EXPECT_EQ(FaultId([] { Array(json::object(), "a"); }), kTypeError);
  // A missing member or element is named with what it holds.
  try {
    // The array has one element, so index 1 is the first position past its end. The last two
    // arguments supply the container's name and the element's name for the message.
    Element(json::array({1}), 1, "params", "groupId");
    // Without this the test would pass if nothing were thrown, because the expectations stand only
    // in the catch block.
    ADD_FAILURE() << "no fault";
  } catch (const Fault& f) {
    EXPECT_EQ(f.id(), kMissingIndex);
    EXPECT_STREQ(f.what(), "params has no element 1 (groupId)");
  }
  try {
    // The member's name comes before its holder's, the reverse of their order in the message.
    Member(json::object(), "request", "message");
    ADD_FAILURE() << "no fault";
  } catch (const Fault& f) {
    EXPECT_EQ(f.id(), kMissingKey);
    EXPECT_STREQ(f.what(), "message has no member request");
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
