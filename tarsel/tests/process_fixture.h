// Runs the tarsel daemon (and the device-server stand-in) as real processes against a
// private broker, with the simulated reader module on a pty.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/readermodule/reader_module_sim.h"
#include "testsupport/child_process.h"
#include "testsupport/files.h"
#include "testsupport/fixtures.h"

namespace tarseltest {

using Json = nlohmann::ordered_json;

using Env = std::map<std::string, std::string>;

// Starts `argv` with extra environment, standard output and error in `log`. In-process tests
// set TARSEL_BROKER_HOST and _PORT for the process's own client, and those outlive them: the
// child has the defaults (the broker of READER_PORT_1883) unless `env` names others.
inline std::unique_ptr<testsupport::ChildProcess> startProcess(const std::vector<std::string>& argv, const Env& env,
                                                               const std::string& log) {
  testsupport::ChildProcess::Options options;
  options.argv = argv;
  options.env = env;
  options.env.emplace("TARSEL_BROKER_HOST", "localhost");
  options.env.emplace("TARSEL_BROKER_PORT", "");
  options.outPath = log;
  return std::make_unique<testsupport::ChildProcess>(options);
}

using testsupport::readFile;

class TarselProcessTest : public testsupport::BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    root_ = std::make_unique<testsupport::TempDir>();
    mkdir((root_->path() + "/proc").c_str(), 0700);
    std::ofstream(root_->path() + "/proc/cmdline") << "console=ttyS0 productId=21 quiet\n";
    pty_ = std::make_unique<testsupport::PtyPair>();
    module_ = std::make_unique<sim::ReaderModuleSim>(pty_->masterFd());
    events_ = newClient();
    ASSERT_TRUE(events_->subscribe("tarsel/event"));
  }

  void TearDown() override {
    tarsel_.reset();
    dovane_.reset();
    module_.reset();
    pty_.reset();
    BrokerTest::TearDown();
  }

  Env baseEnv() const {
    return {{"READER_ROOT", root_->path()},
            {"READER_PORT_1883", std::to_string(brokerPort())},
            {"TARSEL_NOTICES_TO_STDERR", "1"}};
  }

  void startTarsel(const std::string& device = "") {
    auto env = baseEnv();
    env["TARSEL_READER_UART"] = device.empty() ? pty_->slaveName() : device;
    tarsel_ = startProcess({TARSEL_BIN}, env, root_->file("tarsel.log"));
  }

  std::string tarselLog() const { return readFile(root_->file("tarsel.log")); }

  // The frames the module took, each with the milliseconds since the one before: tells an
  // exchange that ran out of time (a long gap, then the next command) from a refused one.
  std::string moduleTrace() const {
    const auto frames = module_->frames();
    const auto times = module_->frameTimes();
    std::string out = "module frames (ms since the previous one):\n";
    for (size_t i = 0; i < frames.size() && i < times.size(); ++i) {
      const auto gap = i == 0 ? times[0] - times[0] : times[i] - times[i - 1];
      out += "  +" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()) + " " +
             frames[i] + "\n";
    }
    return out;
  }

  // The `event` member of the next event on "tarsel/event", checking the envelope.
  std::optional<Json> nextEvent(int timeoutMs) {
    auto text = events_->waitMessage("tarsel/event", timeoutMs);
    if (!text) return std::nullopt;
    Json j = Json::parse(*text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << *text;
    if (j.is_discarded()) return std::nullopt;
    EXPECT_EQ(j.value("from", ""), "tarsel");
    EXPECT_EQ(j.value("to", ""), "event");
    EXPECT_EQ(j.value("type", ""), "event");
    EXPECT_EQ(j.value("correlationId", "").size(), 36u);
    return j["event"];
  }

  // Skips events until one with this status (or description) arrives.
  std::optional<Json> waitEvent(const std::string& statusOrDescription, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      auto e = nextEvent(left > 0 ? left : 1);
      if (!e) return std::nullopt;
      if (e->value("status", "") == statusOrDescription || e->value("description", "") == statusOrDescription) return e;
    }
    return std::nullopt;
  }

  void startAndWaitFound() {
    startTarsel();
    ASSERT_TRUE(waitEvent("READER_FOUND", 20000)) << tarselLog();
  }

  // Returns once the service has handled what `via` published before: the service takes
  // events and requests from one queue in order, so a request answered comes after them.
  void barrier(testsupport::MqttTestClient& via) {
    if (!barrier_) {
      barrier_ = newClient();
      ASSERT_TRUE(barrier_->subscribe("test/barrier"));
    }
    const std::string id = "barrier-" + std::to_string(++barriers_);
    ASSERT_TRUE(via.publish("tarsel/request", R"({"correlationId":")" + id +
                                                  R"(","from":"test/barrier","to":"tarsel/request","type":"request",)"
                                                  R"("request":{"name":"FOO","params":[{}],"options":{}}})"));
    auto reply = barrier_->waitMessage("test/barrier", 5000);
    ASSERT_TRUE(reply) << "the service did not answer";
    EXPECT_NE(reply->find(id), std::string::npos) << *reply;
  }

#ifdef DOVANE_BIN
  // The device-server stand-in serving `configText` from user-config.json, once it answers.
  void startDovane(const std::string& configText) {
    const std::string config = root_->file("user-config.json");
    std::ofstream(config) << configText;
    dovane_ = startProcess({DOVANE_BIN, config}, baseEnv(), root_->file("dovane.log"));
    auto probe = newClient();
    ASSERT_TRUE(probe->subscribe("probe/response"));
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
      probe->publish("dovane/request",
                     R"({"correlationId":"p1","from":"probe/response","to":"dovane/request","type":"request",)"
                     R"("name":"CONFIGURATION_LOOKUP","attributes":{"key":{"name":"READER_SETTINGS.ledIdleColour"}}})");
      answered = probe->waitMessage("probe/response", 200).has_value();
    }
    ASSERT_TRUE(answered) << readFile(root_->file("dovane.log"));
  }
#endif

  // The card scan the poll loop sends, and how many the module has seen so far.
  static constexpr const char* kScan = "000D440A44000000A005A6038001027CBF";
  size_t scansSoFar() {
    size_t n = 0;
    for (const auto& f : module_->frames()) n += f == kScan;
    return n;
  }

  std::unique_ptr<testsupport::TempDir> root_;
  std::unique_ptr<testsupport::PtyPair> pty_;
  std::unique_ptr<sim::ReaderModuleSim> module_;
  std::unique_ptr<testsupport::MqttTestClient> events_;
  std::unique_ptr<testsupport::ChildProcess> tarsel_;
  std::unique_ptr<testsupport::ChildProcess> dovane_;
  std::unique_ptr<testsupport::MqttTestClient> barrier_;
  int barriers_ = 0;
};

}  // namespace tarseltest
