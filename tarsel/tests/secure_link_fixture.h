// The service's module link in this process, against the simulated module on a pty.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "reader_commands.h"
#include "secureSession.h"
#include "serial_port.h"
#include "sim/readermodule/reader_module_sim.h"
#include "testsupport/pty_pair.h"
#include "testsupport/temp_dir.h"
#include "timers.h"
#include "utils.h"

namespace tarsel {

// Sizes the result at half the digit count, so "A0A1" gives two bytes; callers pass an even number
// of digits.
inline std::vector<uint8_t> fromHex(const std::string& h) {
  std::vector<uint8_t> b(h.size() / 2);
  HexStringToByteArray(b.data(), h.c_str(), h.size());
  return b;
}

// Session state, channel number and environment belong to the whole process, so both SetUp and
// TearDown reset the session and channel; pty, module and directory are new for each test.
class SecureLink : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = std::make_unique<sim::ReaderModuleSim>(pty_.masterFd());
    ASSERT_EQ(openReaderPort(pty_.slaveName(), 115200), 0);
    keyPath_ = dir_.path() + "/tarsel/scbk";
    // Only the path is set here: no base-key file exists until a test writes one.
    setenv("TARSEL_SCBK_PATH", keyPath_.c_str(), 1);
    // A leftover "0" from an earlier test would turn the reply check off for this one.
    unsetenv("TARSEL_REPLY_MAC_CHECK");
    writeSnmpKeys(std::string(32, '1'), std::string(32, '2'));
    SecureSession_SetIsSupported(false);
    SecureSession_Init();
    channelNumber = "00";
    // Countdowns follow the service's clock (steppable by a test) rather than SIGALRM.
    forceTickFailureForTest(true);
    start_timer(TICK_MS, timer_handler);
  }
  void TearDown() override {
    // The tick stops first, so it cannot run while the clock, port and module are taken away.
    stop_timer();
    forceTickFailureForTest(false);
    setClockForTest(nullptr);
    closeReaderPort();
    module_.reset();
    SecureSession_SetIsSupported(false);
    SecureSession_Init();
    setSecureSessionRandomForTest(nullptr);
    channelNumber = "00";
  }

  // The base-key file holding the simulator's base key (or `key`).
  void writeBaseKeyFile(const std::vector<uint8_t>& key) {
    mkdir((dir_.path() + "/tarsel").c_str(), 0700);
    std::ofstream(keyPath_, std::ios::trunc) << bytesToHex(key.data(), key.size());
    chmod(keyPath_.c_str(), 0600);
  }
  void writeSnmpKeys(const std::string& auth, const std::string& priv) {
    const std::string path = dir_.path() + "/snmp-keys.json";
    std::ofstream(path, std::ios::trunc) << "{\"authKey\":\"" << auth << "\",\"privKey\":\"" << priv << "\"}";
    chmod(path.c_str(), 0600);
    setenv("TARSEL_SNMP_KEY_FILE", path.c_str(), 1);
  }
  // Starts a session from the base-key file.
  void startSession() {
    // Taking the key from the simulator makes both ends derive the same session keys. A failed
    // ASSERT below leaves only this helper, not the calling test.
    writeBaseKeyFile(module_->session().baseKey());
    SecureSession_SetIsSupported(true);
    ASSERT_EQ(SecureSession_Start(nullptr), SS_OK);
  }
  size_t countBodies(const std::string& prefix) const {
    size_t n = 0;
    // rfind from position 0 can match only at the start of the body; the bool adds 0 or 1.
    for (const auto& b : module_->plainBodies()) n += b.rfind(prefix, 0) == 0;
    return n;
  }

  // Members are destroyed in reverse order, so the module goes before the pty whose master
  // descriptor it was given.
  testsupport::TempDir dir_;
  testsupport::PtyPair pty_;
  std::unique_ptr<sim::ReaderModuleSim> module_;
  std::string keyPath_;
};

}  // namespace tarsel
