// A flood of requests while a capture holds the main thread: only a bounded number wait, the
// rest are answered busy at once, and every request is answered exactly once.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pellam/tests/pellam_fixture.h"
#include "testsupport/broker.h"
#include "testsupport/mqtt_client.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;

constexpr int kFlood = 200;
constexpr int kWaiting = 64;  // the bridge's queue capacity

TEST(Flood, RequestsBeyondTheQueueAreAnsweredBusyAtOnce) {
  testsupport::Broker broker;
  testsupport::TempDir dir;
  testsupport::MqttTestClient client(broker.host(), broker.port());
  ASSERT_TRUE(client.subscribe("pellam/event"));
  ASSERT_TRUE(client.subscribe("t/reply"));
  const std::string config = pellamtest::writeConfiguration(dir, pellamtest::configuration(broker.port()));
  // Every capture holds its first step: the enrolment keeps the main thread until aborted.
  auto pellam = pellamtest::startPellam(dir, {config}, {{"imageServer", {{"script", {12, 0}}, {"holdSteps", true}}}});
  ASSERT_TRUE(client.waitMessage("pellam/event", 30000).has_value()) << pellam->errorOutput();
  std::map<std::string, json> answers;
  const auto collect = [&](int timeoutMs) {
    const auto m = client.waitMessage("t/reply", timeoutMs);
    if (!m) return false;
    const json a = json::parse(*m);
    EXPECT_TRUE(answers.emplace(a["correlationId"].get<std::string>(), a["response"]).second)
        << "answered twice: " << a.dump();
    return true;
  };
  const auto send = [&](const json& r) { ASSERT_TRUE(client.publish("pellam/request", r.dump())); };

  const json init = {{"DB_INIT_FLAG_ID_DEFAULT", true}, {"nGroupID", 1}, {"nUsers", 100},
                     {"nFingersPerUser", 1}, {"nInstancesPerFinger", 3}};
  send(pellamtest::request("create", "K600_ID_Create_DB", {0, init}));
  send(pellamtest::request("select", "K600_ID_Set_Working_DB", {0, 1}));
  ASSERT_TRUE(collect(30000) && collect(30000));
  ASSERT_EQ(answers["select"]["return"], json({{"subSystem", 0}, {"code", 0}})) << answers["select"].dump();
  answers.clear();
  send(pellamtest::request("enrol", "K600_ID_Enroll_User_Record", {0, 1, 3, "u1", "RIGHT_INDEX_FINGER"}));
  ASSERT_TRUE(testsupport::waitUntil([&] { return client.waitMessage("pellam/event", 100).has_value(); }, 10000));
  for (int i = 0; i < kFlood; ++i) send(pellamtest::request("f" + std::to_string(i), "K600_Get_Config"));
  // While the enrolment runs, the requests beyond the queue are answered busy.
  while (answers.size() < size_t(kFlood - kWaiting) && collect(5000)) {
  }
  ASSERT_EQ(answers.size(), size_t(kFlood - kWaiting));
  const json busy = {{"return", "GEN_ERROR_APP_BUSY"}, {"function", "K600_Get_Config"}};
  for (const auto& [id, a] : answers) {
    EXPECT_EQ(a["return"], json({{"subSystem", 0}, {"code", 152}})) << id;
    EXPECT_EQ(a["result"], busy) << id;
  }

  // The abort ends the enrolment; then the waiting requests are served in order.
  send(pellamtest::request("abort", "Abort_Command"));
  while (answers.size() < size_t(kFlood + 2) && collect(10000)) {
  }
  ASSERT_EQ(answers.size(), size_t(kFlood + 2));
  EXPECT_EQ(answers["abort"]["return"], json({{"subSystem", 2}, {"code", 0}}));
  EXPECT_EQ(answers["enrol"]["result"], "ABORTED");
  int served = 0;
  for (const auto& [id, a] : answers) served += a["return"] == json({{"subSystem", 0}, {"code", 0}}) ? 1 : 0;
  EXPECT_EQ(served, kWaiting);
  EXPECT_FALSE(client.waitMessage("t/reply", 300).has_value());
}

}  // namespace

}  // namespace READER_UNITY_ID
