// The card-reader service with its peers as real processes: the controller emulation's hold
// input, the device server's configuration changes, and the run script that starts them all.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sim/brevane-inputs/input_events.h"
#include "tarsel/tests/process_fixture.h"
#include "testsupport/wait.h"

namespace tarseltest {
namespace READER_UNITY_ID {
namespace {

using TarselWithPeers = TarselProcessTest;

// The controller-emulation daemon's hold input, as it really publishes it, inhibits the reader.
TEST_F(TarselWithPeers, HoldInputOfTheControllerEmulationInhibitsTheReader) {
  startAndWaitFound();
  const std::string root = root_->path();
  for (const char* d : {"/etc", "/var", "/var/run", "/usr", "/usr/local", "/usr/local/velmora",
                        "/usr/local/velmora/brevane"})
    mkdir((root + d).c_str(), 0755);
  std::ofstream(root + "/etc/discoveryd.conf") << "MqttHostname=127.0.0.1\n";
  const std::string holdFifo = root + "/dev/input/by-path/platform-wiegand_hld-event";
  ASSERT_TRUE(sim::brevaneinputs::makeEventFifo(holdFifo));
  auto env = baseEnv();
  env.insert({{"BREVANE_FOREGROUND", "1"},
              {"BREVANE_CLOCK", "virtual"},
              {"BREVANE_LOG", "stderr"},
              {"BREVANE_MAC", "aa:bb:cc:dd:ee:ff"},
              {"BREVANE_REBOOT", "/bin/false"},
              {"TZ", "UTC"},
              {"READER_PORT_10002", std::to_string(testsupport::freeUdpPort())},
              {"READER_PORT_10008", std::to_string(testsupport::freeUdpPort())}});
  auto brevane = startProcess({BREVANE_BIN}, env, root_->file("brevane.log"));
  auto server = newClient();
  // The hold input counts only while the Wiegand output is enabled; both daemons subscribe a
  // little after they start, so the setting and the input are repeated until the reader stops.
  int rfOff = -1;
  const size_t before = module_->frames().size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rfOff < 0 && std::chrono::steady_clock::now() < deadline) {
    server->publish("dovane/event",
                    R"({"type":"event","name":"CONFIGURATION_CHANGED","attributes":{"name":"SYSTEM_CONFIGURATION",)"
                    R"("value":{"systemMode":"READER","wiegandOut":{"enabled":true,"pulseWidth":40,"pulseInterval":2000}}}})");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sim::brevaneinputs::writeEvent(holdFifo, sim::brevaneinputs::kEvSw, 5, 1);
    rfOff = module_->waitForFrame("000A440A44000000A0028E002960", before, 300);
  }
  const std::string brevaneLog = brevane->output();
  brevane.reset();
  ASSERT_GE(rfOff, 0) << brevaneLog;
  barrier(*server);
  const size_t held = scansSoFar();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(scansSoFar(), held) << "polling went on while held";
}

TEST_F(TarselWithPeers, ConfigurationChangeFromTheDeviceServerSetsTheIdleColour) {
  startDovane(readFile(DOVANE_SAMPLE));
  const std::string config = root_->file("user-config.json");

  startAndWaitFound();
  std::string text = readFile(config);
  const std::string from = R"("ledIdleColour": "RED")";
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), R"("ledIdleColour": "GREEN")");
  {
    std::ofstream out(config);
    out << text;
  }
  const size_t before = module_->frameCount();
  dovane_->signal(SIGHUP);
  EXPECT_GE(module_->waitForFrame("000D443E44000000A605A003860102EE31", before, 5000), 0);
}

TEST(RunScript, StartsTheServiceWithTheSimulatedModule) {
  testsupport::TempDir dir;
  const char* source = std::getenv("READER_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "run through ctest, which names the source folder";
  const std::string script = std::string(source) + "/scripts/run";
  auto run = startProcess({"/bin/bash", script, READER_BUILD_DIR}, {}, dir.file("run.out"));
  std::string tarselLogPath;
  const auto started = run->waitForLine("tarsel: pid ", 30000);
  if (started) {
    const size_t log = started->find("(log "), end = started->find(')');
    if (log != std::string::npos && end != std::string::npos) tarselLogPath = started->substr(log + 5, end - log - 5);
  }
  const bool found = !tarselLogPath.empty() && testsupport::waitForFile(tarselLogPath, "Reader found on UART", 30000);
  run->signal(SIGINT);
  EXPECT_TRUE(run->waitExit(30000)) << "the script did not stop on an interrupt";
  EXPECT_TRUE(found) << run->output() << "\n" << (tarselLogPath.empty() ? "" : readFile(tarselLogPath));
  const auto kept = run->waitForLine("stopped; logs kept in ", 0);
  ASSERT_TRUE(kept) << run->output();
  // The run folder is the parent of its logs; it is ours to remove.
  const std::string logs = kept->substr(kept->find("stopped; logs kept in ") + 22);
  const std::filesystem::path runDir = std::filesystem::path(logs).parent_path();
  if (runDir.filename().string().rfind("reader-run-", 0) == 0) std::filesystem::remove_all(runDir);
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarseltest
