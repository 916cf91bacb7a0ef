// The bridge's test host: the simulated engine's files in a temporary root, the settings that
// point the SDK layer at them, the bridge's configuration for a private broker, the built
// pellam started as a child process, and the whole road's host around it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/broker.h"
#include "testsupport/child_process.h"
#include "testsupport/mqtt_client.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace pellamtest {

// Simulation file (with the members of `simulation` added), device file (its database folder
// inside `dir`), spoof model and both trace files.
std::map<std::string, std::string> sdkSettings(const testsupport::TempDir& dir,
                                               const nlohmann::json& simulation = nlohmann::json::object());
std::vector<std::string> traceLines(const testsupport::TempDir& dir);

// One line of the timed trace: an exchange (code, argument, result, payload in hex) or a call
// without one (`call`, e.g. "ID_Release_System_Metrics", or "Get_OP_Status fault=164").
struct TimedLine {
  long long ms = 0;
  int code = -1;
  int argument = 0;
  int result = 0;
  std::string payload;
  std::string call;
};
std::vector<TimedLine> timedTrace(const testsupport::TempDir& dir);

// The bridge's configuration naming the broker's port.
nlohmann::json configuration(int port);
std::string writeConfiguration(const testsupport::TempDir& dir, const nlohmann::json& config);

// A request of the nested envelope answered on "t/reply".
nlohmann::json request(const std::string& correlationId, const nlohmann::json& name,
                       const nlohmann::json& params = nlohmann::json::array({0}));

// The built pellam with `args`, its standard output and error in the root; `env` adds to (or
// replaces) the SDK settings.
std::unique_ptr<testsupport::ChildProcess> startPellam(const testsupport::TempDir& dir,
                                                       const std::vector<std::string>& args,
                                                       const nlohmann::json& simulation = nlohmann::json::object(),
                                                       const std::map<std::string, std::string>& env = {});

// Through ask(name, params), the response of one request: waits until the engine has booted
// (the simulated sensor found), then creates group 1 of 100 users of one finger in three
// instances and makes it the working group.
template <class Ask>
::testing::AssertionResult readyGroupOne(Ask ask) {
  const nlohmann::json ok = {{"subSystem", 0}, {"code", 0}};
  if (!testsupport::waitUntil([&] { return ask("K600_Get_Config", {0})["return"] == ok; }, 10000, 50))
    return ::testing::AssertionFailure() << "the engine did not answer K600_Get_Config";
  const nlohmann::json init = {{"DB_INIT_FLAG_ID_DEFAULT", true}, {"nGroupID", 1}, {"nUsers", 100},
                               {"nFingersPerUser", 1}, {"nInstancesPerFinger", 3}};
  for (const auto& [name, params] : {std::pair<const char*, nlohmann::json>{"K600_ID_Create_DB", {0, init}},
                                     {"K600_ID_Set_Working_DB", {0, 1}}}) {
    const nlohmann::json r = ask(name, params);
    if (r["return"] != ok) return ::testing::AssertionFailure() << name << ": " << r.dump();
  }
  return ::testing::AssertionSuccess();
}

// The whole road's host: the built pellam on the engine's real chain over a private broker, and
// a client that asks it. A test fixture takes it as a base beside ::testing::Test.
class Road {
 public:
  // How an answer with another correlation id than the ask's is taken.
  enum class OtherAnswers {
    Skipped,  // a late answer to an earlier ask: waited past
    Failed,   // none may come: a test failure, and taken as the answer
  };
  Road(std::string idPrefix, OtherAnswers other);

  // A print of the repository's fvc2002 set (finger 101 to 110, impression 1 to 8).
  static std::string Print(int finger, int impression);

  // pellam with `simulation` and `env` (as for startPellam): true once it has said it started and
  // the engine answers K600_Get_Config.
  bool Start(const nlohmann::json& simulation, const std::map<std::string, std::string>& env = {});
  // The response to one request; null when none comes within `timeoutMs`.
  nlohmann::json Ask(const std::string& name, const nlohmann::json& params,
                     const nlohmann::json& options = nlohmann::json::object(), int timeoutMs = 60000);
  // readyGroupOne through Ask.
  ::testing::AssertionResult ReadyGroupOne();
  // pellam's standard error, the end of its standard output (its status polls and their
  // failures), and the end of the engine's log, where the image server and the frame stream say
  // why a capture failed.
  std::string Diagnostics() const;

  const nlohmann::json kOk = {{"subSystem", 0}, {"code", 0}};
  testsupport::Broker broker;
  testsupport::TempDir dir;
  testsupport::MqttTestClient client{broker.host(), broker.port()};
  std::unique_ptr<testsupport::ChildProcess> pellam;

 private:
  std::string idPrefix_;
  OtherAnswers other_;
  int asked_ = 0;
};

}  // namespace pellamtest
