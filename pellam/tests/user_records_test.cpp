// The user-record requests on the simulated engine: the working group, storing and deleting a
// user's finger, template truncation and a group's metrics, with the refusals of bad sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellam/tests/bridge_flows_fixture.h"
#include "pellam/tests/pellam_fixture.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;
using namespace flows;

// The instance count of 3 is what group 1 holds per finger. A test of a bad count erases or
// overwrites that key, and a deletion sends the same object as a store.
json User(const std::string& id, const std::string& finger = "RIGHT_INDEX_FINGER", int group = 1) {
  return {{"nGroupID", group}, {"szUserID", id}, {"nFinger", finger}, {"nInstances", 3}};
}

// Refused by the dispatcher before the sensor is touched.
void ExpectRefused(Bridge& b, const json& request, const std::string& text = "") {
  // The trace is measured before the request, and an equal size at the end shows that no call was
  // added to it. A refusal that came only after a call would still give the right code but fail
  // there.
  const size_t from = TraceSize();
  const auto a = b.Run(request);
  ASSERT_EQ(a.size(), 1u) << request["request"]["name"];
  EXPECT_EQ(a[0]["response"]["return"], Return(2, 1)) << a[0].dump();
  // An empty text means that the wording is left open and the return code alone is checked.
  if (!text.empty()) {
    EXPECT_EQ(a[0]["response"]["result"], text);
  }
  EXPECT_EQ(TraceSize(), from) << request["request"]["name"];
}

TEST(WorkingGroup, SelectsAGroupAndReportsAMissingOne) {
  Bridge b;
  PrepareGroup(b);
  auto a = b.Run(Request("w", "K600_ID_Set_Working_DB", {0, 1}));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["response"]["return"], Return(0, 0));
  EXPECT_EQ(a[0]["response"]["result"], "");
  EXPECT_TRUE(LogHas("WARNING : This does not allow for early termination. Avoid using it."));

  // Group 9 does not exist. The selection fails with code 2 and a whole status as its result,
  // unlike List_Users for the same group, which gets code 156 and the name of the function that
  // failed.
  a = b.Run(Request("w", "K600_ID_Set_Working_DB", {0, 9}));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["response"]["return"], Return(0, 2));
  EXPECT_EQ(a[0]["response"]["result"],
            json::parse(R"({"nParameter":"ERROR_ID_DB_DOESNT_EXIST","eMacroCommand":"CMD_ID_SET_WORKING_DB",
                "nMode":"OP_ERROR","eAcqStatus":"ACP_NOOP"})"));
  // A failed selection does not block the next one, and the test ends with group 1 selected.
  ASSERT_EQ(b.Run(Request("w", "K600_ID_Set_Working_DB", {0, 1}))[0]["response"]["return"], Return(0, 0));
}

TEST(UserRecord, StoresInTheSimpleFormAndFailsWithoutTheTemplates) {
  Bridge b;
  PrepareGroup(b);
  const Bytes a = RecordA();
  // Three records go with the count of 3 that User gives.
  auto r = b.Run(Request("s", "K600_ID_Set_User_Record", {0, User("dave", "LEFT_THUMB"), Slots({a, a, a})}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["response"]["return"], Return(0, 0));
  // A successful store has no result key at all, while a deletion or a group selection answers
  // with an empty string there.
  EXPECT_FALSE(r[0]["response"].contains("result")) << r[0].dump();

  // The engine refuses a record of 7 minutiae; the answer does not echo the templates.
  r = b.Run(Request("s", "K600_ID_Set_User_Record", {0, User("erin"), Slots({a, RecordC(), a})}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["response"]["return"], Return(0, 134));
  EXPECT_EQ(r[0]["response"]["result"], json({{"return", "GEN_ERROR_PARAMETER"}, {"function", "K600_ID_Set_User_Record"}}));
  EXPECT_EQ(r[0]["response"]["params"], json::array());

  // The finger has to be named as it was stored, since the flag false deletes only that one and
  // the default of User is another finger.
  ASSERT_EQ(b.Run(Request("d", "K600_ID_Delete_User_Record", {0, User("dave", "LEFT_THUMB"), false}))[0]["response"]
                ["return"],
            Return(0, 0));
}

TEST(UserRecord, RefusesTemplatesItCannotHold) {
  Bridge b;
  PrepareGroup(b);
  ExpectRefused(b, Request("s", "K600_ID_Set_User_Record", {0, User("erin"), json::array()}), "Finger template is empty.");
  // A missing count is refused, not taken from the number of templates sent.
  json noCount = User("erin");
  noCount.erase("nInstances");
  ExpectRefused(b, Request("s", "K600_ID_Set_User_Record", {0, noCount, Slots({RecordA()})}));
  // The count is below the number of templates: 1 against 2.
  json one = User("erin");
  one["nInstances"] = 1;
  ExpectRefused(b, Request("s", "K600_ID_Set_User_Record", {0, one, Slots({RecordA(), RecordA()})}));
  // 4000000000 still fits an unsigned 32-bit number, whose largest value is 4294967295, but the
  // count times any record size above one byte does not. It has to be refused before a buffer size
  // is worked out from it.
  json huge = User("erin");
  huge["nInstances"] = 4000000000u;
  ExpectRefused(b, Request("s", "K600_ID_Set_User_Record", {0, huge, Slots({RecordA()})}));
  json longId = User(std::string(32, 'x'));
  ExpectRefused(b, Request("s", "K600_ID_Set_User_Record", {0, longId, Slots({RecordA()})}));
}

// A deletion leaves the engine's group unloaded: searches are refused with
// ERROR_ID_DB_NOT_LOADED until the group is selected again; the deletion's own answer is a
// plain success.
TEST(UserRecord, SearchesAfterADeletionNeedTheGroupSelectedAgain) {
  Bridge b;
  PrepareGroup(b);
  const Bytes a = RecordA();
  // Carol gets the same record as alice, so the search at the end can name alice for certain only
  // because carol was deleted.
  const json carol = User("carol");
  ASSERT_EQ(b.Run(Request("s", "K600_ID_Set_User_Record", {0, carol, Slots({a, a, a})}))[0]["response"]["return"],
            Return(0, 0));
  auto r = b.Run(Request("d", "K600_ID_Delete_User_Record", {0, carol, false}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["response"]["return"], Return(0, 0));
  EXPECT_EQ(r[0]["response"]["result"], "");
  // Refused before any capture is taken.
  r = b.Run(Request("i", "K600_ID_Identify", {0}, {{"timeout", 20000}}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["response"]["return"], Return(0, 2)) << r[0].dump();
  EXPECT_EQ(r[0]["response"]["result"]["nParameter"], "ERROR_ID_DB_NOT_LOADED") << r[0].dump();
  ASSERT_EQ(b.Run(Request("w", "K600_ID_Set_Working_DB", {0, 1}))[0]["response"]["return"], Return(0, 0));
  // The finger is shown only after the group is selected again, so it is there for the second
  // search and not for the refused one.
  Present(a);
  r = b.Run(Request("i2", "K600_ID_Identify", {0}, {{"timeout", 20000}}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["response"]["return"], Return(0, 0)) << r[0].dump();
  EXPECT_EQ(r[0]["response"]["result"]["eLastStatus"], "STATUS_ID_USER_FOUND") << r[0].dump();
  EXPECT_EQ(r[0]["response"]["result"]["szUserID"], "alice");
}

TEST(UserRecord, DeletesOneFingerAndRefusesATextFingerForAllFingers) {
  Bridge b;
  PrepareGroup(b);
  // A deletion needs no nInstances, unlike a store.
  const json bob = {{"nGroupID", 1}, {"szUserID", "bob"}, {"nFinger", "RIGHT_INDEX_FINGER"}};
  auto r = b.Run(Request("d", "K600_ID_Delete_User_Record", {0, bob, false}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["response"]["return"], Return(0, 0));
  EXPECT_EQ(r[0]["response"]["result"], "");
  // Two users were enrolled, so one is left.
  EXPECT_EQ(b.Run(Request("l", "List_Users", {0, 1}))[0]["response"]["result"]["metrics"]["dbMetrics"]
                ["nCurEnrolledUsers"],
            1);

  // With the flag true the finger must be a number, so the name accepted above now fails as the
  // JSON is converted, and the answer carries the converter's message.
  r = b.Run(Request("d", "K600_ID_Delete_User_Record", {0, bob, true}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["response"]["return"], Return(1, 302));
  EXPECT_EQ(r[0]["response"]["result"], "nFinger: type must be number, but is string");

  // Bob is stored again with three instances, which also shows that the refused deletion left the
  // engine able to take a store.
  const Bytes rb = RecordB();
  ASSERT_EQ(b.Run(Request("s", "K600_ID_Set_User_Record", {0, User("bob"), Slots({rb, rb, rb})}))[0]["response"]
                ["return"],
            Return(0, 0));
}

TEST(ListUsers, ReportsTheGroupWithUsersAlwaysNull) {
  Bridge b;
  PrepareGroup(b);
  auto r = b.Run(Request("l", "List_Users", {0, 1}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["response"]["return"], Return(0, 0));
  // The whole object is compared, so an added or missing key fails too. Two users with one finger
  // each give 2 for both counts.
  EXPECT_EQ(r[0]["response"]["result"],
            json::parse(R"({"metrics":{"users":null,"dbMetrics":{"nFingersPerUser":1,"nInstancesPerFinger":3,
                "nCurEnrolledUserFingers":2,"nCurEnrolledUsers":2,"nMaxUsers":100,"nGroupID":1}}})"));

  r = b.Run(Request("l", "List_Users", {0, 9}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["response"]["return"], Return(0, 156));
  EXPECT_EQ(r[0]["response"]["result"]["function"], "K600_ID_Get_DB_Metrics");
}

TEST(Truncate, ShortensEachInstanceOrFailsWhole) {
  Bridge b;
  const Bytes a = RecordA();
  const json three = Slots({a, a, a});
  auto r = b.Run(Request("t", "Truncate_Template", {0, 3, 500, three}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["response"]["return"], Return(0, 0));
  // This refers into r, so it must be read before r is assigned the next answer.
  const json& out = r[0]["response"]["result"]["templatesTruncated"];
  ASSERT_EQ(out.size(), 3u) << r[0].dump();
  for (const json& t : out) {
    EXPECT_LE(t.size(), 500u);
    EXPECT_GT(t.size(), 26u);
    // The three inputs are equal, so a difference here would mean that an instance was cut or
    // placed differently from the first.
    EXPECT_EQ(t, out[0]);
  }
  EXPECT_EQ(out[0][0], 'F');
  EXPECT_EQ(out[0][1], 'M');
  EXPECT_EQ(out[0][2], 'R');

  // A limit of 10 bytes passes the dispatcher's checks and is refused by the SDK call itself, so
  // the answer names the function and holds no templates.
  r = b.Run(Request("t", "Truncate_Template", {0, 3, 10, three}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["response"]["return"], Return(0, 134));
  EXPECT_EQ(r[0]["response"]["result"], json({{"return", "GEN_ERROR_PARAMETER"}, {"function", "K600_Truncate_378"}}));

  // Shorter than its instances, or an output larger than a slot: refused before any call.
  ExpectRefused(b, Request("t", "Truncate_Template", {0, 3, 500, Slots({a, a})}));
  // One template matches the count of 1, so only the size is at fault: 4096 is twice the 2048
  // bytes of a slot.
  ExpectRefused(b, Request("t", "Truncate_Template", {0, 1, 4096, Slots({a})}));
}

}  // namespace

}  // namespace READER_UNITY_ID
