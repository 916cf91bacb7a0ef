// brevane: legacy host frames as they arrive on the host link (here as broker text, which
// joins the same receive ring as the UDP datagrams): line assembly, frame checks, the repeat
// table and the host command processing of the reader role, with its state files in a
// temporary folder.
//
// Input: one mode byte, then the text. Mode bit 0 set: the text is a frame without its CRC;
// the target adds the CRC and the carriage return, so the commands behind the check are
// reached.
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

namespace {

// Reset (0x08) and cold start (0x09) end the process by design.
bool endsTheProcess(uint8_t command) { return command == 0x08 || command == 0x09; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLibraryOutput();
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
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 2 * brevane::kLineSize) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    char crc[8];
    std::snprintf(crc, sizeof crc, "%04X",
                  brevane::computeCrc(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    text += crc;
    text += '\r';
  }
  brevane::resetInBuf();
  brevane::appendBrokerText(text.data(), text.size());
  for (int pass = 0; pass < 64 && (brevane::lineAvailable || brevane::circTail != brevane::circHead); ++pass) {
    if (!brevane::checkComms()) continue;
    if (endsTheProcess(brevane::msgCommand)) {
      brevane::resetInBuf();
      continue;
    }
    brevane::processCommand();
  }
  // Nothing is carried to the next input.
  brevane::circTail.store(brevane::circHead.load());
  brevane::resetInBuf();
  return 0;
}
