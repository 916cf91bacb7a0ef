// The control panel on a pty bus: the OSDP port opened on the pty slave in the controller role,
// its receive routine run whenever the port is readable, a fresh device table, and simulated
// peripherals on the master side.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_peer.h"
#include "osdp_pd_sim.h"
#include "pd_table.h"

namespace varneltest {

// "FF 53 01" -> bytes.
std::vector<uint8_t> hex(const std::string& spaced);

// Scripted answers of the simulated peripherals.
osdpsim::Script scripted(osdpsim::Script::Kind kind, uint8_t forCode = 0, std::vector<uint8_t> data = {});
osdpsim::Script scriptedReply(uint8_t forCode, uint8_t code, std::vector<uint8_t> data = {});
// A frame written as it stands ("53 81 ..."), after the mark byte.
osdpsim::Script scriptedFrame(const std::string& frame, uint8_t forCode = 0);

class CpBus {
 public:
  // With `simulator` false nothing answers on the line's other end until the test puts a peer there.
  explicit CpBus(bool simulator = true);
  ~CpBus();

  osdpsim::Bus& sim() { return *sim_; }
  // The line: the panel's port is its slave end.
  testsupport::PtyPair& line() { return root_.osdp(); }
  // The record at `address`; throws when there is none.
  static std::shared_ptr<PD> device(uint8_t address);
  // A record as discovery leaves it: discovered, whitelisted, counting errors, at 115200.
  std::shared_ptr<PD> discovered(uint8_t address, bool crc, bool secureChannel);
  // The frames the simulator received, each with what came before it on the line.
  std::vector<std::vector<uint8_t>> lines();
  std::vector<std::pair<uint8_t, uint8_t>> blacklistings();

  static constexpr uint8_t RND_A[8] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};

 private:
  Root root_;
  std::atomic<bool> stop_{false};
  std::thread irq_;
  std::unique_ptr<osdpsim::Bus> sim_;
  static std::mutex mu_;
  static std::vector<std::pair<uint8_t, uint8_t>> blacklisted_;
};

}  // namespace varneltest
