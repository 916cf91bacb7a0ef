// The built pellam over a private broker: user records, identification from templates and a
// timed identification with nothing on the sensor, answered on the reply topic.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pellam/tests/pellam_fixture.h"
#include "testsupport/broker.h"
#include "testsupport/files.h"
#include "testsupport/mqtt_client.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// View 0 of the published Annex B.2 record as a one-view record in a 2048-byte slot.
std::vector<unsigned char> SlotOfView0() {
  const auto b = testsupport::readFileBytes(testsupport::testdataPath("vectors/ansi378-2004-annexB2-example.fmr"));
  // The record is a 26-byte header, then a 4-byte view header whose last byte is the minutiae
  // count, 6 bytes per minutia, and a big-endian two-byte length of the extended data that
  // follows. With 10 minutiae and no extended data, end is 26 + 4 + 60 + 2 = 92. The at() calls
  // throw if the file is too short.
  constexpr size_t kHeader = 26;
  const size_t minutiae = b.at(kHeader + 3);
  const size_t ext = size_t(b.at(kHeader + 4 + 6 * minutiae)) << 8 | b.at(kHeader + 5 + 6 * minutiae);
  const size_t end = kHeader + 4 + 6 * minutiae + 2 + ext;
  std::vector<unsigned char> slot(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(end));
  // The copied bytes still carry the whole file's length (bytes 8 and 9, high byte first) and view
  // count (byte 24); both must match the single view that is left. An end of 300 is stored as 1
  // and 44.
  slot[8] = static_cast<unsigned char>(end >> 8);
  slot[9] = static_cast<unsigned char>(end);
  slot[24] = 1;
  slot.resize(2048, 0);
  return slot;
}

TEST(FlowsOverBroker, UserRecordsAndIdentification) {
  testsupport::Broker broker;
  testsupport::TempDir dir;
  testsupport::MqttTestClient client(broker.host(), broker.port());
  // Subscribed before pellam starts, so that its first event cannot go out unheard; the requests
  // below wait for that event.
  ASSERT_TRUE(client.subscribe("pellam/event"));
  ASSERT_TRUE(client.subscribe("t/reply"));
  const std::string config = pellamtest::writeConfiguration(dir, pellamtest::configuration(broker.port()));
  auto pellam = pellamtest::startPellam(dir, {config});
  ASSERT_TRUE(client.waitMessage("pellam/event", 30000).has_value()) << pellam->output() << pellam->errorOutput();

  int n = 0;
  // Sends one request and blocks for one reply, so the next reply must carry the id just sent. If
  // none comes within 20 seconds the caller gets a null json, which fails its checks on the
  // return.
  const auto ask = [&](const std::string& name, const json& params, const json& options = json::object()) {
    const std::string id = "f" + std::to_string(++n);
    json r = pellamtest::request(id, name, params);
    r["request"]["options"] = options;
    EXPECT_TRUE(client.publish("pellam/request", r.dump()));
    const auto m = client.waitMessage("t/reply", 20000);
    if (!m) return json();
    const json answer = json::parse(*m);
    EXPECT_EQ(answer["correlationId"], id);
    return answer["response"];
  };
  const json ok = {{"subSystem", 0}, {"code", 0}};

  ASSERT_TRUE(pellamtest::readyGroupOne(ask));
  std::vector<unsigned char> three;
  const auto slot = SlotOfView0();
  for (int i = 0; i < 3; ++i) three.insert(three.end(), slot.begin(), slot.end());
  const json alice = {{"nGroupID", 1}, {"szUserID", "alice"}, {"nFinger", "RIGHT_INDEX_FINGER"}, {"nInstances", 3}};
  json a = ask("K600_ID_Set_User_Record", {0, alice, three});
  EXPECT_EQ(a["return"], ok);
  EXPECT_FALSE(a.contains("result"));
  a = ask("List_Users", {0, 1});
  EXPECT_EQ(a["result"]["metrics"]["users"], nullptr);
  EXPECT_EQ(a["result"]["metrics"]["dbMetrics"]["nCurEnrolledUsers"], 1);

  a = ask("K600_ID_Identify_378", {0, three, 3});
  EXPECT_EQ(a["return"], ok);
  EXPECT_EQ(a["params"], json::array());
  EXPECT_EQ(a["result"]["eLastStatus"], "STATUS_ID_USER_FOUND");
  EXPECT_EQ(a["result"]["szUserID"], "alice");

  // Taken before the request is published, so transport time can only lengthen the measured span
  // and the 300 ms lower bound also holds on a slow machine.
  const auto start = Clock::now();
  a = ask("K600_ID_Identify", {0}, {{"timeout", 300}});
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(a["return"], json({{"subSystem", 2}, {"code", 2}}));
  EXPECT_EQ(a["result"], "MAX_WAIT_OCCURED");

  // An unknown user is a result, not a failure: the return stays ok and the status tells that
  // carol, who was never enrolled, was not found.
  a = ask("Verify_User_ID", {0, 1, "carol", 3});
  EXPECT_EQ(a["return"], ok);
  EXPECT_EQ(a["result"]["eLastStatus"], "STATUS_ID_USER_NOT_FOUND");
}

}  // namespace

}  // namespace READER_UNITY_ID
