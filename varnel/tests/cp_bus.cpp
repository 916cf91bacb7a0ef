/*
 * Builds a controller-side OSDP test bench inside the test process: the constructor sets the
 * global configuration, initialises the device table, opens the port and starts a thread that
 * polls the port and the frame timer. The helpers turn spaced hex text into scripted answers for
 * the simulated peripherals. Blacklist callbacks land in a static list guarded by a static mutex.
 * The settings are process-wide, so one CpBus must be gone before the next is built.
 */
#include "cp_bus.h"

#include <poll.h>

#include <sstream>
#include <stdexcept>

#include "config.h"
#include "osdp_cp.h"
#include "osdp_cp_comms.h"
#include "osdp_packet.h"
#include "osdp_uart.h"

namespace varneltest {

std::mutex CpBus::mu_;
std::vector<std::pair<uint8_t, uint8_t>> CpBus::blacklisted_;
constexpr uint8_t CpBus::RND_A[8];

std::vector<uint8_t> hex(const std::string& spaced) {
  std::istringstream in(spaced);
  std::vector<uint8_t> out;
  std::string pair;
  while (in >> pair) out.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  return out;
}

osdpsim::Script scripted(osdpsim::Script::Kind kind, uint8_t forCode, std::vector<uint8_t> data) {
  osdpsim::Script s;
  s.kind = kind;
  s.code = forCode;
  s.data = std::move(data);
  return s;
}

osdpsim::Script scriptedReply(uint8_t forCode, uint8_t code, std::vector<uint8_t> data) {
  osdpsim::Script s = scripted(osdpsim::Script::REPLY, forCode, std::move(data));
  s.reply = code;
  return s;
}

osdpsim::Script scriptedFrame(const std::string& frame, uint8_t forCode) {
  return scripted(osdpsim::Script::RAW_FRAME, forCode, hex(frame));
}

CpBus::CpBus(bool simulator) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    blacklisted_.clear();
  }
  Config::getInstance().systemMode = CONTR;
  Config::getInstance().osdpConfig.baudRate = 115200;
  // The callback captures nothing, hence the static mutex and list. The list was emptied above so
  // that entries of an earlier bus do not show.
  PDTable::init([](uint8_t address, uint8_t code) {
    std::lock_guard<std::mutex> lock(mu_);
    blacklisted_.emplace_back(address, code);
  });
  ControlPanel::setSecureMode(SecureMode::NONE);
  ControlPanel::installationMode = false;
  // Fixed bytes in place of random ones make a handshake repeatable.
  OsdpCpComms::randomSource = [](Aes::rnd_t& out) {
    std::copy(RND_A, RND_A + 8, out.begin());
    return true;
  };
  auto& rx = OsdpCpReceiver<OsdpPacket>::instance();
  OsdpUart::setControlPanelReceiver(rx.receiver());
  OsdpUart::Open(115200);
  rx.flush();
  // As the service's event loop does: the receive routine when the port is readable, and when
  // the frame timer fires on a line gone quiet inside a frame.
  irq_ = std::thread([this] {
    while (!stop_) {
      pollfd p[2] = {{OsdpUart::fd(), POLLIN, 0}, {OsdpUart::timer_fd(), POLLIN, 0}};
      // The 5 ms limit lets the loop notice stop_ on an idle line.
      if (poll(p, 2, 5) <= 0) continue;
      if (p[1].revents & POLLIN) OsdpUart::frameTimerIRQ();
      if (p[0].revents & POLLIN) OsdpUart::IRQ();
    }
  });
  if (simulator) sim_ = std::make_unique<osdpsim::Bus>(root_.osdp().masterFd());
}

CpBus::~CpBus() {
  sim_.reset();
  stop_ = true;
  // The thread polls the port's descriptors, so it is joined before Close().
  irq_.join();
  OsdpUart::setControlPanelReceiver({});
  OsdpUart::Close();
  OsdpCpComms::randomSource = &OsdpCpComms::osRandom;
  ControlPanel::setSecureMode(SecureMode::UNDEFINED);
  Config::getInstance().systemMode = READER;
}

std::shared_ptr<PD> CpBus::device(uint8_t address) {
  auto pd = PDTable::getDevice(address).lock();
  if (!pd) throw std::runtime_error("no record");
  return pd;
}

std::shared_ptr<PD> CpBus::discovered(uint8_t address, bool crc, bool secureChannel) {
  auto pd = device(address);
  // The reset comes first so that it cannot undo the settings below.
  pd->reset();
  pd->setDiscovered(true);
  pd->setWhitelisted(true);
  pd->setBaud(115200);
  if (crc) pd->setUseCRC();
  pd->setSecureChannelSupported(secureChannel);
  return pd;
}

std::vector<std::vector<uint8_t>> CpBus::lines() {
  std::vector<std::vector<uint8_t>> out;
  // Needs the simulator: sim_ is null when the bus was built without it.
  for (const auto& r : sim_->received()) out.push_back(r.line);
  return out;
}

std::vector<std::pair<uint8_t, uint8_t>> CpBus::blacklistings() {
  std::lock_guard<std::mutex> lock(mu_);
  return blacklisted_;
}

}  // namespace varneltest
