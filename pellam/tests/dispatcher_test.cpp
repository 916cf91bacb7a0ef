// The executor in-process on the simulated engine: the handle cache, the error answers, the
// priority rule, the command bookkeeping, and events sent from several threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pellam/src/CController.h"
#include "pellam/src/CZylinkController.h"
#include "pellam/tests/pellam_fixture.h"
#include "platform/ipc/CConfiguration.h"
#include "testsupport/broker.h"
#include "testsupport/mqtt_client.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;

// Tests read the engine's trace from this one folder, so the trace grows from test to test and
// positions in it have to be compared rather than taken as absolute.
testsupport::TempDir* g_root = nullptr;

// gtest runs this before the first test, which puts the settings in the process environment before
// any controller is built.
class SdkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_root = new testsupport::TempDir;
    // The last argument makes setenv replace a value that the process inherited, so the caller's
    // environment cannot redirect the tests.
    for (const auto& [k, v] : pellamtest::sdkSettings(*g_root)) setenv(k.c_str(), v.c_str(), 1);
  }
  void TearDown() override {
    delete g_root;
    g_root = nullptr;
  }
};
// The initialiser registers the environment before main runs. gtest owns the object from then on,
// so it must not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new SdkEnvironment);

// Collects outgoing messages in `sent` in place of a broker. The callback holds `this`, so an
// Executor must stay where it was built and not be copied or moved.
struct Executor {
  Executor() {
    vc.setMessageToSendCallback([this](const json& m) { sent.push_back(m); });
  }
  CZylinkController vc;
  std::vector<json> sent;
};

TEST(Dispatcher, ConstructionCancelsAndTheHandleIsCached) {
  // Counted before construction, because building the controller already calls the engine.
  const size_t before = pellamtest::traceLines(*g_root).size();
  Executor e;
  const auto trace = pellamtest::traceLines(*g_root);
  ASSERT_GT(trace.size(), before);
  EXPECT_EQ(trace.back(), "code=100 argument=0 length=0 result=0");

  K600_DEVICE_TRANSPORT_INFO first{};
  EXPECT_EQ(e.vc.openDevice(first), 0);
  const size_t afterFirst = pellamtest::traceLines(*g_root).size();
  EXPECT_GT(afterFirst, trace.size());  // the open asks the engine
  K600_DEVICE_TRANSPORT_INFO second{};
  EXPECT_EQ(e.vc.openDevice(second), 0);
  // The second open of device 0 adds no trace line, so its handles, compared below, come from the
  // cache.
  EXPECT_EQ(pellamtest::traceLines(*g_root).size(), afterFirst);
  EXPECT_EQ(second.hInstance, first.hInstance);
  EXPECT_EQ(second.hRead, first.hRead);
  // With false the close reports success but keeps the cached handle: the open that follows still
  // adds nothing to the trace.
  EXPECT_EQ(e.vc.closeDevice(second, false), 0);
  EXPECT_EQ(e.vc.openDevice(second), 0);
  EXPECT_EQ(pellamtest::traceLines(*g_root).size(), afterFirst);

  K600_DEVICE_TRANSPORT_INFO four{};
  // 4 is the first number past the sensor devices 0 to 3.
  four.DeviceNumber = 4;
  EXPECT_THROW(e.vc.openDevice(four), std::out_of_range);
  EXPECT_THROW(e.vc.closeDevice(four, true), std::out_of_range);
  // Without the flag the same number is not rejected: the call returns 0 where the one above
  // throws.
  EXPECT_EQ(e.vc.closeDevice(four, false), 0);
}

TEST(Dispatcher, ErrorAnswers) {
  Executor e;
  const json req = pellamtest::request("c9", "K600_Set_Cmd");
  // True means that there was no error and nothing was sent; false means that an error answer has
  // gone out, so the caller should not send another.
  EXPECT_TRUE(e.vc.createAndSendError(req, 0, "K600_Set_Cmd"));
  EXPECT_TRUE(e.sent.empty());
  EXPECT_FALSE(e.vc.createAndSendError(req, 134, "K600_Set_Cmd"));
  ASSERT_EQ(e.sent.size(), 1u);
  EXPECT_EQ(e.sent[0]["correlationId"], "c9");
  EXPECT_EQ(e.sent[0]["to"], "t/reply");
  EXPECT_EQ(e.sent[0]["response"]["return"], json({{"subSystem", 0}, {"code", 134}}));
  EXPECT_EQ(e.sent[0]["response"]["result"], json({{"return", "GEN_ERROR_PARAMETER"}, {"function", "K600_Set_Cmd"}}));

  e.sent.clear();
  // Neither of these two statuses counts as an error, although the first is far from zero: {121,
  // 3, 34, 0} is accepted just like the all-zero one.
  EXPECT_TRUE(e.vc.createAndSendError(req, _K600_OP_STATUS{121, 3, 34, 0}, "K600_Get_OP_Status"));
  EXPECT_TRUE(e.vc.createAndSendError(req, _K600_OP_STATUS{0, 0, 0, 0}, "K600_Get_OP_Status"));
  EXPECT_TRUE(e.sent.empty());
  EXPECT_FALSE(e.vc.createAndSendError(req, _K600_OP_STATUS{121, 2, 35, 3}, "K600_Get_OP_Status"));
  // The second value is 0 here, yet with 121 in front the status is an error. Its answer carries
  // code 0, so the code alone does not tell success from failure.
  EXPECT_FALSE(e.vc.createAndSendError(req, _K600_OP_STATUS{121, 0, 0, 0}, "K600_Get_OP_Status"));
  ASSERT_EQ(e.sent.size(), 2u);
  EXPECT_EQ(e.sent[0]["response"]["return"], json({{"subSystem", 0}, {"code", 2}}));
  EXPECT_EQ(e.sent[0]["response"]["result"],
            json({{"nParameter", "STATUS_ID_USER_NOT_FOUND"}, {"eMacroCommand", "CMD_ID_IDENTIFY"},
                  {"nMode", "OP_ERROR"}, {"eAcqStatus", "ACQ_TIMEOUT"}}));
  EXPECT_EQ(e.sent[1]["response"]["return"]["code"], 0);
}

TEST(Dispatcher, PriorityRuleAndCommandBookkeeping) {
  Executor e;
  json abort = pellamtest::request("p1", "Abort_Command");
  json status = pellamtest::request("p2", "Application_Status");
  // The name is still that of a priority request; only the type differs, and that is enough to
  // lose the priority.
  json eventNamedAbort = abort;
  eventNamedAbort["type"] = "event";
  json noRequest = abort;
  noRequest.erase("request");
  EXPECT_TRUE(e.vc.isPriorityMessage(abort));
  EXPECT_TRUE(e.vc.isPriorityMessage(status));
  EXPECT_FALSE(e.vc.isPriorityMessage(eventNamedAbort));
  // Names are compared with their case.
  EXPECT_FALSE(e.vc.isPriorityMessage(pellamtest::request("p3", "abort_command")));
  // Output is captured around this one call, so the text searched below can only come from it.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(e.vc.isPriorityMessage(noRequest));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("ZylinkController failed to handle message with error:message has no member request"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Data:" + noRequest.dump()), std::string::npos) << log;

  // Every row is served; an unknown name answers nothing and is still recorded.
  ASSERT_EQ(CZylinkController::dispatchTable().size(), 25u);
  for (const auto& [name, handler] : CZylinkController::dispatchTable()) EXPECT_NE(handler, nullptr) << name;
  e.vc.processMessage(pellamtest::request("n", "Not_A_Command"));
  EXPECT_TRUE(e.sent.empty());
  EXPECT_EQ(e.vc.lastCommandReceived(), "Not_A_Command");
  EXPECT_FALSE(e.vc.isProcessingCommand());

  // A failing normal command still ends as not processing; a priority one leaves the name.
  e.vc.processMessage(pellamtest::request("x", 42));
  EXPECT_FALSE(e.vc.isProcessingCommand());
  ASSERT_EQ(e.sent.size(), 1u);
  EXPECT_EQ(e.sent[0]["response"]["return"], json({{"subSystem", 1}, {"code", 302}}));
  e.vc.processMessage(abort);
  // Neither the request with the bad name nor the abort has replaced the last recorded name.
  EXPECT_EQ(e.vc.lastCommandReceived(), "Not_A_Command");
}

// Status requests can fill the priority queue while a capture holds the main thread; the abort
// that ends the capture must still be taken, or the requests waiting for it are never served.
TEST(Dispatcher, AnAbortIsTakenWhenStatusRequestsFillThePriorityQueue) {
  // The controller is never started, so the test works without a broker and the port in the
  // configuration is not contacted.
  testsupport::TempDir dir;
  auto config = std::make_shared<CConfiguration>(pellamtest::writeConfiguration(dir, pellamtest::configuration(1883)));
  config->load("");
  CController controller(config);
  std::vector<json> answers;
  controller.executor().setMessageToSendCallback([&](const json& m) { answers.push_back(m); });
  // Hands a request to the controller the way an arriving message would be, which fills its queues
  // without any thread to empty them.
  const auto receive = [&](const std::string& id, const std::string& name) {
    controller.ipcMessageReceived(ADD_PELLAM_REQUEST, pellamtest::request(id, name).dump(), "");
  };
  // Nothing serves the queues yet: 64 status requests fill the priority queue, and one more is
  // answered busy at once.
  for (int i = 0; i < 64; ++i) receive("s" + std::to_string(i), "Application_Status");
  EXPECT_TRUE(answers.empty());
  receive("extra", "Application_Status");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["correlationId"], "extra");
  EXPECT_EQ(answers[0]["response"]["return"], json({{"subSystem", 0}, {"code", 152}}));

  receive("abort", "Abort_Command");
  // Still one answer, the one to `extra`: the abort was queued although the 64 places were taken.
  EXPECT_EQ(answers.size(), 1u) << "the abort was answered busy: " << answers.back().dump();
  // With no waiting time, each call serves what is queued, and the loop ends when nothing is left.
  while (controller.servePriority(std::chrono::milliseconds(0))) {
  }
  int aborts = 0;
  for (const json& a : answers) aborts += a["correlationId"] == "abort" ? 1 : 0;
  EXPECT_EQ(aborts, 1);
  // 64 queued status requests, the extra one answered busy and the abort make 66, so none was lost
  // or answered twice.
  EXPECT_EQ(answers.size(), 66u);
}

TEST(Dispatcher, MissingCallbacksWarn) {
  // A bare controller is used because Executor would install the message callback that has to be
  // missing here.
  CZylinkController vc;
  testing::internal::CaptureStdout();
  vc.sendMessage(json::object());
  vc.sendEvent(json::object());
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("ZYLINK Controller MESSAGE callback not set."), std::string::npos) << log;
  EXPECT_NE(log.find("ZYLINK Controller EVENT callback not set."), std::string::npos) << log;
}

TEST(Dispatcher, EventsFromThreeThreadsAllArrive) {
  testsupport::Broker broker;
  testsupport::TempDir dir;
  auto config = std::make_shared<CConfiguration>(
      pellamtest::writeConfiguration(dir, pellamtest::configuration(broker.port())));
  config->load("");
  testsupport::MqttTestClient client(broker.host(), broker.port());
  ASSERT_TRUE(client.subscribe("pellam/event"));
  CController controller(config);
  // The service runs on its own thread, since this one has to send, receive and finally stop it.
  std::thread service([&] { controller.start(); });
  // Waiting for the startup event shows that the connection works, and takes that event off the
  // topic so that it is not counted below.
  const auto startup = client.waitMessage("pellam/event", 20000);
  ASSERT_TRUE(startup.has_value());

  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t)
    senders.emplace_back([&, t] {
      // The numbers are unique across threads: thread 0 sends 0 to 99, and thread 2 ends with 2 *
      // 100 + 99 = 299.
      for (int i = 0; i < 100; ++i) controller.executor().sendEvent(json{{"event", {{"n", t * 100 + i}}}});
    });
  for (auto& s : senders) s.join();
  std::vector<bool> seen(300, false);
  int count = 0;
  while (count < 300) {
    const auto m = client.waitMessage("pellam/event", 5000);
    // Five seconds of silence end the loop, so a lost event shows as a count below 300 instead of
    // a hang.
    if (!m) break;
    const json event = json::parse(*m);
    // The senders passed only the event member; from and to are filled in on the way out.
    EXPECT_EQ(event["from"], "pellam");
    EXPECT_EQ(event["to"], "pellam/event");
    const int n = event["event"]["n"];
    ASSERT_TRUE(n >= 0 && n < 300);
    // A number seen twice is a duplicate, which the count alone would hide if another event were
    // lost.
    EXPECT_FALSE(seen[n]) << n;
    seen[n] = true;
    ++count;
  }
  EXPECT_EQ(count, 300);
  // The stop has to come before the join, which waits for start to return.
  controller.stop();
  service.join();
  EXPECT_FALSE(controller.isRunning());
}

}  // namespace

}  // namespace READER_UNITY_ID
