// Runs the tarsel daemon (and the device-server stand-in) as real processes against a
// private broker, with the simulated reader module on a pty.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/readermodule/reader_module_sim.h"
#include "testsupport/fixtures.h"

namespace tarseltest {

using Json = nlohmann::ordered_json;

// Starts `argv` with extra environment, output to `log`; returns the pid.
inline pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    FILE* out = std::fopen(log.c_str(), "w");
    if (out != nullptr) {
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

inline void stopProcess(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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
    stopProcess(tarsel_);
    stopProcess(dovane_);
    module_.reset();
    pty_.reset();
    BrokerTest::TearDown();
  }

  std::vector<std::string> baseEnv() const {
    return {"READER_ROOT=" + root_->path(), "READER_PORT_1883=" + std::to_string(brokerPort()),
            "TARSEL_NOTICES_TO_STDERR=1"};
  }

  void startTarsel(const std::string& device = "") {
    auto env = baseEnv();
    env.push_back("TARSEL_READER_UART=" + (device.empty() ? pty_->slaveName() : device));
    tarsel_ = spawnProcess({TARSEL_BIN}, env, root_->file("tarsel.log"));
  }

  std::string tarselLog() const { return readFile(root_->file("tarsel.log")); }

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

  std::unique_ptr<testsupport::TempDir> root_;
  std::unique_ptr<testsupport::PtyPair> pty_;
  std::unique_ptr<sim::ReaderModuleSim> module_;
  std::unique_ptr<testsupport::MqttTestClient> events_;
  pid_t tarsel_ = -1;
  pid_t dovane_ = -1;
};

}  // namespace tarseltest
