/*
 * Talks to the coprocessor over SBus and passes its reports on to bound sinks. The interrupt
 * device only signals that something is waiting: the data itself is fetched by request, one
 * transaction at a time, until a reply counts zero. Each transaction is decoded by its type byte
 * and goes to the event sinks and, in reader mode, to the peripheral setters as well.
 * Configuration commands are sent the same way, without a reply buffer.
 */
#include "lpc.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "config.h"
#include "debug.h"
#include "platform/fixed_paths.h"
#include "sbus.h"

const std::string LPC::LPC8XX_EVENT_IRQ = "/dev/input/by-path/platform-uc_event_irq-event";
std::function<void(DigitalInput)> LPC::event_digital_input;
std::function<void(int)> LPC::event_powerfail;
std::function<void(int, int)> LPC::pd_set_input;
std::function<void(bool)> LPC::pd_set_power_fail;
int LPC::_fd = -1;
std::mutex LPC::_mutex;

namespace {

int send(uint8_t command, std::vector<uint8_t> data) {
  SbusMasterToSlavePacket packet;
  packet.command = command;
  packet.data = std::move(data);
  return SBus::sendMessage(packet, LPC::REPLY_TIMEOUT_MS, LPC::RETRIES);
}

}  // namespace

void LPC::init() {
  const std::string path = platform::fixedPath(LPC8XX_EVENT_IRQ);
  // Non-blocking, so that opening a stand-in FIFO does not wait for its writer.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Unable to open LPC interrupt device");
  _fd = fd;
}

int LPC::fd() { return _fd; }

void LPC::setInputs() { send(SbusMasterToSlavePacket::CONFIGURE_DIGITAL_INPUTS, {3, 3, 3, 0, 3, 0}); }

void LPC::reset() { send(SbusMasterToSlavePacket::RESET, {0xFF}); }

void LPC::set485BaudRate(int rate) {
  if (rate != 9600 && rate != 19200 && rate != 38400 && rate != 115200) throw std::runtime_error("Invalid baudrate");
  // The rate travels in units of 1200 so that it fits one byte: 9600 becomes 8, 19200 becomes 16,
  // 38400 becomes 32 and 115200 becomes 96.
  send(SbusMasterToSlavePacket::CONFIGURE_BAUD_RATE, {static_cast<uint8_t>(rate / 1200)});
}

uint8_t LPC::CheckTransactions() {
  SbusMasterToSlavePacket request;
  request.command = SbusMasterToSlavePacket::REQUEST_TRANSACTION;
  SbusSlaveToMasterPacket reply;
  if (SBus::sendMessage(request, REPLY_TIMEOUT_MS, RETRIES, reply) != SBus::SMT_OK) return 0;

  const std::vector<uint8_t>& d = reply.data;
  if (d.empty()) {
    debug::print("LPC: transaction reply without data, dropped\n");
    return 0;
  }
  const uint8_t count = d[0];
  if (count == 0) return 0;
  debug::print("%u Transactions\n", count);
  if (d.size() < 2) {
    debug::print("LPC: transaction reply without type, dropped\n");
    return 0;
  }
  const bool reader = Config::getInstance().systemMode == READER;
  const int type = d[1];
  if (type == TR_DIGITAL_INPUTS) {
    debug::print("Digital Input changed\n");
    // Two header bytes plus four data bytes; the last one read is d[5], so anything shorter than 6
    // is dropped.
    if (d.size() < 2 + 4) {
      debug::print("LPC: digital-input transaction cut short, dropped\n");
      return 0;
    }
    const uint8_t mask = d[2];
    const uint8_t state = d[5];
    for (auto input : {DigitalInput::DOS, DigitalInput::REX}) {
      DigitalInput di(input, mask, state);
      di.print();
      // The peripheral side gets both inputs on each report with a zero-based index, while the
      // event sink below hears only of changed ones.
      if (reader && pd_set_input) pd_set_input(di.getNumber() - 1, di.getCode());
      if (di.getChanged() && event_digital_input) event_digital_input(di);
    }
  } else if (type == TR_PSU_STATUS) {
    if (d.size() < 2 + 1) {
      debug::print("LPC: power-supply transaction cut short, dropped\n");
      return 0;
    }
    // A zero status byte means the supply has failed, so 0 is handed on as true and as 1.
    const bool failure = d[2] == 0;
    if (reader && pd_set_power_fail) pd_set_power_fail(failure);
    if (event_powerfail) event_powerfail(failure ? 1 : 0);
  }
  return count;
}

void LPC::fetchTransactions() {
  std::unique_lock<std::mutex> lock(_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another thread is fetching
  // A dropped or failed transaction also returns 0 and ends this run.
  while (CheckTransactions() != 0) {
  }
}
