// The brevane set-up the brevane targets share: state files in a temporary folder, the virtual
// clock, no broker, no delays and no output.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "brevane/settings.h"
#include "brevane/xmAux.h"
#include "brevane/xmCmd.h"
#include "brevane/xmComms.h"
#include "brevane/xmMqtt.h"
#include "brevane/xmRtc.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "fuzz/fuzz_support.h"
#include "platform/brevane/sysclock.h"
#include "platform/brevane/syslog.h"

namespace fuzzsupport {

inline void StartBrevane() {
  QuietLibraryOutput();
  char folder[] = "/tmp/brevane-fuzz-XXXXXX";
  if (::mkdtemp(folder) == nullptr) std::abort();
  const std::string dir = folder;
  ::setenv("READER_ROOT", (dir + "/root").c_str(), 1);
  ::setenv("TZ", "UTC", 1);
  brevane::Settings s;
  s.configPath = dir + "/discoveryd.conf";
  s.pidPath = dir + "/brevane.pid";
  s.stateDir = dir + "/state/";
  s.macOverride = "aa:bb:cc:dd:ee:ff";
  s.daemonize = false;
  s.virtualClock = true;
  s.rebootCommand = "";
  brevane::setSettings(s);
  platform::sysclock::useVirtual(true);
  platform::syslogLayer::setCapture([](int, const std::string&) {});
  brevane::setDelayHook([](uint32_t) {});
  brevane::setMqttPublisher([](const std::string&, const std::string&) {});
  brevane::readConfigFile();
  brevane::initialiseAux(false);
  brevane::initialiseUpa();
  brevane::initialiseRtc();
  brevane::initialiseTables();
  brevane::initialiseComms();
  brevane::buildTopics();
  brevane::initialiseTerminalTransactions();
  brevane::initialiseCommandProcessing();
  // The host link's threads are joined before the process ends, as the service does.
  static std::string stateFolder = dir;
  std::atexit([] {
    brevane::shutdownComms();
    std::error_code ignored;
    std::filesystem::remove_all(stateFolder, ignored);
  });
}

}  // namespace fuzzsupport
