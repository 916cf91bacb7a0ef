/*
 * Brackets each test between a SetUp that points settings and environment at per-test state and a
 * TearDown that stops the modules and unhooks them. The syslog and broker hooks append to vectors
 * held by the fixture, each under its own mutex, and tests read them back as copies. Configuration
 * text must be written before startStateFiles, which begins by reading it; startController does
 * both, then brings up comms and MQTT.
 */
#include "fixture.h"

#include <fstream>

#include "brevane/xmAux.h"
#include "brevane/xmComms.h"
#include "brevane/xmInput.h"
#include "brevane/xmMqtt.h"
#include "brevane/xmRtc.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "platform/brevane/sysclock.h"
#include "platform/brevane/syslog.h"
#include "testsupport/broker.h"

namespace brevane {
namespace test {

void setTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

void ServiceTest::SetUp() {
  setTimeZone("UTC");
  // No test reaches a broker on the board's port; broker tests name theirs.
  setenv("READER_PORT_1883", std::to_string(testsupport::freeTcpPort()).c_str(), 1);
  // Device nodes and sysfs files live under the test's folder too.
  setenv("READER_ROOT", (dir_.path() + "/root").c_str(), 1);
  settings_ = Settings{};
  settings_.configPath = dir_.file("discoveryd.conf");
  settings_.pidPath = dir_.file("brevane.pid");
  settings_.stateDir = dir_.path() + "/state/";
  settings_.macOverride = "aa:bb:cc:dd:ee:ff";
  settings_.daemonize = false;
  settings_.virtualClock = true;
  setSettings(settings_);
  platform::sysclock::useVirtual(true);
  platform::syslogLayer::setCapture([this](int, const std::string& text) {
    std::lock_guard<std::mutex> lock(logMu_);
    log_.push_back(text);
  });
  resetAuxState();
  clearRaisedEvents();
}

void ServiceTest::TearDown() {
  shutdownMqtt();
  stopInputs();
  shutdownComms();
  closeTables();
  closeUpa();
  setDelayHook({});
  // Both this lambda and the syslog capture hold the fixture pointer, so they are replaced before
  // its vectors and mutexes are destroyed.
  setMqttPublisher({});
  platform::syslogLayer::setCapture({});
  clearRaisedEvents();
}

std::vector<std::string> ServiceTest::logLines() {
  std::lock_guard<std::mutex> lock(logMu_);
  return log_;
}

bool ServiceTest::logged(const std::string& text) {
  // Scans a copy, so logMu_ is free again during the search.
  for (const auto& l : logLines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

void ServiceTest::writeConfig(const std::string& text) {
  std::ofstream f(settings_.configPath);
  f << text;
}

void ServiceTest::startStateFiles() {
  readConfigFile();
  initialiseAux(false);
  initialiseUpa();
  initialiseRtc();
  initialiseTables();
}

void ServiceTest::startController(int hostPort) {
  writeConfig("HostPortNo=" + std::to_string(hostPort) + "\n");
  startStateFiles();
  setStoredMode(1);
  initialiseComms();
  initialiseMqtt();
}

void ServiceTest::capturePublished() {
  setMqttPublisher([this](const std::string& topic, const std::string& payload) {
    // Drops topics ending in "_status" with something before it: "abc_status" has size 10 and
    // matches from position 3. The size test keeps the subtraction from wrapping on short topics.
    if (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "_status") == 0) return;
    std::lock_guard<std::mutex> lock(pubMu_);
    published_.push_back(payload);
  });
}

std::vector<std::string> ServiceTest::published() {
  std::lock_guard<std::mutex> lock(pubMu_);
  return published_;
}

}  // namespace test
}  // namespace brevane
