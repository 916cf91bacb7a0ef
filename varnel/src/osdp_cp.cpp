/*
 * Runs the control-panel side of the OSDP bus. Command methods pack their arguments into bytes and
 * let OsdpCpComms::Query exchange them with one peripheral; those that return a report check the
 * reply before filling it. Poller repeatedly calls pollNext, whose replies go through
 * parsePollResponse and out as callbacks. Discovery decides which addresses take part, by polling
 * them and then loading their capabilities into PDTable. Device records come from PDTable as weak
 * pointers, so each use locks one and copes with a missing record. Callbacks and modes are static,
 * shared by all threads.
 */
#include "osdp_cp.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "config.h"
#include "debug.h"
#include "osdp_cp_comms.h"
#include "osdp_uart.h"
#include "pd_table.h"
#include "time_source.h"

// Each callback is tested before it is called, so unset ones are skipped. They are plain
// std::function objects, so assign them before the poller thread or any command that may call them
// is running.
std::function<void(uint8_t)> ControlPanel::callback_tamper_event;
std::function<void(uint8_t)> ControlPanel::callback_powerfail_event;
std::function<void(uint8_t, uint8_t, uint8_t)> ControlPanel::callback_input_event;
std::function<void(uint8_t, uint8_t, uint8_t)> ControlPanel::callback_output_event;
std::function<void(uint8_t, uint8_t, uint8_t)> ControlPanel::callback_reader_tamper_event;
std::function<void(uint8_t, uint8_t, uint8_t, uint16_t, const std::vector<uint8_t>&)> ControlPanel::callback_raw_card_data;
std::function<void(uint8_t, uint8_t, uint8_t, uint8_t, const std::vector<uint8_t>&)> ControlPanel::callback_card_data;
std::function<void(uint8_t, uint8_t, uint8_t, const std::vector<uint8_t>&)> ControlPanel::callback_keypad_data;
std::function<void(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint16_t, const std::vector<uint8_t>&)>
    ControlPanel::callback_scan_data;
std::function<void(uint8_t, uint8_t, uint8_t, uint8_t)> ControlPanel::callback_bio_match_data;

// Atomic because the poller and the threads issuing commands may touch these settings at the same
// time.
std::atomic<bool> ControlPanel::installationMode{false};
std::atomic<uint8_t> ControlPanel::maxDevices{0};
// Read afresh for each poll, so a change takes effect from the next device polled.
std::atomic<uint16_t> ControlPanel::pollTimeoutMs{ControlPanel::POLL_TIMEOUT};
// Negative means not created yet; init relies on this to create the descriptor once.
int ControlPanel::_fd = -1;
std::atomic<SecureMode::MODE> ControlPanel::secureMode{SecureMode::UNDEFINED};

namespace {

void logAck(const OsdpPacket& r) {
  if (r.code == osdp_ACK) debug::print("ACK\n");
}

void dump(const char* label, const std::vector<uint8_t>& bytes, size_t from) {
  debug::print("%s", label);
  for (size_t i = from; i < bytes.size(); ++i) debug::print("%02X", bytes[i]);
  debug::print("\n");
}

void unexpected(uint8_t code) { debug::print("Unexpected response: 0x%02X\n", code); }

// Yields an empty vector when from is at or past the end, where forming the iterator would be
// undefined for a payload shorter than its header.
std::vector<uint8_t> tail(const std::vector<uint8_t>& d, size_t from) {
  return from < d.size() ? std::vector<uint8_t>(d.begin() + static_cast<std::ptrdiff_t>(from), d.end())
                         : std::vector<uint8_t>();
}

// One status exchange: only the matching reply makes a report.
template <typename R>
OSDP_RESULT_CODE statusRequest(uint8_t addr, uint8_t command, uint8_t replyCode, size_t minimum, uint16_t timeout,
                               R& reply) {
  OsdpPacket r;
  const OSDP_RESULT_CODE rc = OsdpCpComms::Query(addr, command, timeout, r);
  if (rc != OSDP_SUCCESS) return rc;
  // reply is assigned after the checks below have passed, so on an error return the caller's
  // report keeps its old contents.
  if (r.code != replyCode) {
    unexpected(r.code);
    return OSDP_ERROR_WRONG_RESPONSE;
  }
  // Checked before the report reads the data. Lstat passes a real minimum, while Istat, Ostat and
  // Rstat pass 0, which accepts any length.
  if (r.data.size() < minimum) return OSDP_ERROR_LEN;
  R report(r.data);
  reply = report;
  reply.print();
  return OSDP_SUCCESS;
}

// The result is that of the exchange alone: the reply code affects just the log, so success does
// not by itself mean that an ACK came back.
OSDP_RESULT_CODE ackedCommand(uint8_t addr, uint8_t command, const std::vector<uint8_t>& data, uint16_t timeout) {
  OsdpPacket r;
  const OSDP_RESULT_CODE rc = OsdpCpComms::Query(addr, command, data, timeout, r);
  if (rc == OSDP_SUCCESS) logAck(r);
  return rc;
}

}  // namespace

// Card bits arrive left-aligned with padding at the end, and this moves the padding to the front,
// in place. For 10 bits in 0xAB 0xC0 the shift is 6: the first byte becomes 0xAB >> 6 = 0x02, then
// 0xABC0 >> 6 = 0x2AF leaves 0xAF.
bool ControlPanel::rightAlign(std::vector<uint8_t>& data, uint16_t bits) {
  const int64_t shift = 8 * static_cast<int64_t>(data.size()) - bits;
  // A negative shift means more bits announced than bytes received, and one above 7 means at least
  // a whole spare byte. Either way the data is returned unchanged.
  if (shift < 0 || shift > 7) return false;
  uint16_t acc = 0;
  for (auto& b : data) {
    // acc keeps the original previous byte in its upper half, so overwriting b does not lose the
    // bits that move into the next byte.
    acc = static_cast<uint16_t>(b + ((acc & 0xFF) << 8));
    b = static_cast<uint8_t>(acc >> shift);
  }
  return true;
}

OSDP_RESULT_CODE ControlPanel::Poll(uint8_t addr, uint16_t timeout) {
  OsdpPacket r;
  const OSDP_RESULT_CODE rc = OsdpCpComms::Query(addr, osdp_POLL, timeout, r);
  if (rc == OSDP_SUCCESS) parsePollResponse(r);
  return rc;
}

OSDP_RESULT_CODE ControlPanel::Id(uint8_t addr, uint16_t timeout, IdReport& reply) {
  OsdpPacket r;
  const OSDP_RESULT_CODE rc = OsdpCpComms::Query(addr, osdp_ID, std::vector<uint8_t>{0x00}, timeout, r);
  if (rc != OSDP_SUCCESS) return rc;
  if (r.code == osdp_PDID) {
    // Id wants the exact size, not a minimum, before the report is built from the bytes.
    if (r.data.size() != IdReport::size()) {
      debug::print("Invalid length");
      return OSDP_ERROR_LEN;
    }
    reply = IdReport(r.data);
    debug::print("Vendor Code: 0x%06X\n", reply.vendorCode);
    debug::print("Model: %c\n", reply.model);
    debug::print("Version: %u\n", reply.version);
    debug::print("Serial: 0x%08X\n", reply.serial);
    debug::print("Firmware Version: %u\n", reply.fw_version);
    return OSDP_SUCCESS;
  }
  // Busy has its own result, so a caller can tell a device to ask again from one that answered
  // with something unexpected.
  if (r.code == osdp_BUSY) {
    debug::print("Reader busy");
    return OSDP_ERROR_BUSY;
  }
  unexpected(r.code);
  return OSDP_ERROR_WRONG_RESPONSE;
}

OSDP_RESULT_CODE ControlPanel::CapabilitiesRequest(uint8_t address, uint16_t timeout, CapabilitiesReport& reply) {
  OsdpPacket r;
  // Every failed exchange is reported as a wrong response, so unlike with Id the caller cannot
  // tell silence from other errors.
  if (OsdpCpComms::Query(address, osdp_CAP, std::vector<uint8_t>{0x00}, timeout, r) != OSDP_SUCCESS)
    return OSDP_ERROR_WRONG_RESPONSE;
  if (r.code != osdp_PDCAP) {
    unexpected(r.code);
    return OSDP_ERROR_WRONG_RESPONSE;
  }
  reply = CapabilitiesReport(r.data);
  auto pd = PDTable::getDevice(address).lock();
  // Without a device record the report is still filled and returned; there is just nowhere to
  // store it.
  if (!pd) return OSDP_SUCCESS;
  // Emptied first, so that functions from an earlier answer do not linger or pile up.
  pd->clearFunctions();
  for (const auto& f : reply.function) {
    pd->insertFunction(f);
    if (f.functionCode == FC_CHECK_CHARACTER_SUPPORT) {
      // The check-character entry settles which integrity check the record uses: compliance 0
      // selects the checksum, any other value the CRC.
      if (f.compliance == 0) pd->setUseChecksum();
      else pd->setUseCRC();
    } else if (f.functionCode == FC_COMMUNICATION_SECURITY) {
      pd->setSecureChannelSupported(f.compliance > 0);
    }
  }
  // This is what admits the device to regular polling, since pollNext skips records that are not
  // discovered. A failed capabilities request returns before reaching it.
  pd->setDiscovered(true);
  return OSDP_SUCCESS;
}

OSDP_RESULT_CODE ControlPanel::Lstat(uint8_t addr, uint16_t timeout, LocalStatusReport& reply) {
  return statusRequest(addr, osdp_LSTAT, osdp_LSTATR, LocalStatusReport::minimumLength, timeout, reply);
}

OSDP_RESULT_CODE ControlPanel::Istat(uint8_t addr, uint16_t timeout, InputStatusReport& reply) {
  return statusRequest(addr, osdp_ISTAT, osdp_ISTATR, 0, timeout, reply);
}

OSDP_RESULT_CODE ControlPanel::Ostat(uint8_t addr, uint16_t timeout, OutputStatusReport& reply) {
  return statusRequest(addr, osdp_OSTAT, osdp_OSTATR, 0, timeout, reply);
}

OSDP_RESULT_CODE ControlPanel::Rstat(uint8_t addr, uint16_t timeout, ReaderTamperStatusReport& reply) {
  return statusRequest(addr, osdp_RSTAT, osdp_RSTATR, 0, timeout, reply);
}

OSDP_RESULT_CODE ControlPanel::Out(uint8_t addr, uint8_t output_number, OUTPUT_CONTROL_CODE control_code,
                                   uint32_t duration, uint16_t timeout) {
  // Milliseconds become tenths of a second in a two-byte field sent low byte first: 30000 gives
  // 300, sent as 0x2C 0x01. Less than 100 gives 0, and duration must stay below 6553600 to fit.
  const uint16_t timer = static_cast<uint16_t>(duration / 100);
  const std::vector<uint8_t> data{output_number, static_cast<uint8_t>(control_code),
                                  static_cast<uint8_t>(timer & 0xFF), static_cast<uint8_t>(timer >> 8)};
  OsdpPacket r;
  const OSDP_RESULT_CODE rc = OsdpCpComms::Query(addr, osdp_OUT, data, timeout, r);
  if (rc != OSDP_SUCCESS) return rc;
  logAck(r);
  // A peripheral may answer with its new output state instead of an ACK. It goes to the same
  // callback as a polled status, but on the thread that called Out.
  if (r.code == osdp_OSTATR) {
    OutputStatusReport report(r.data);
    if (callback_output_event) callback_output_event(r.address, report.output_state, report.mask);
  }
  return rc;
}

OSDP_RESULT_CODE ControlPanel::Led(uint8_t addr, uint8_t reader, uint8_t led, const LedParams& params,
                                   uint16_t timeout) {
  std::vector<uint8_t> data{reader, led};
  params.pack(&data);
  return ackedCommand(addr, osdp_LED, data, timeout);
}

OSDP_RESULT_CODE ControlPanel::Buzz(uint8_t addr, uint8_t readerNumber, const BuzzerParams& params, uint16_t timeout) {
  std::vector<uint8_t> data{readerNumber};
  params.pack(&data);
  return ackedCommand(addr, osdp_BUZ, data, timeout);
}

OSDP_RESULT_CODE ControlPanel::Text(uint8_t addr, uint8_t reader, const TextParams& params, uint16_t timeout) {
  std::vector<uint8_t> data{reader};
  params.pack(&data);
  return ackedCommand(addr, osdp_TEXT, data, timeout);
}

OSDP_RESULT_CODE ControlPanel::Bioread(uint8_t addr, uint8_t reader, const BioReadParams& params, uint16_t timeout) {
  std::vector<uint8_t> data{reader};
  params.pack(data);
  return ackedCommand(addr, osdp_BIOREAD, data, timeout);
}

OSDP_RESULT_CODE ControlPanel::Biomatch(uint8_t addr, uint8_t reader, const BioMatchParams& params,
                                        uint16_t timeout) {
  std::vector<uint8_t> data{reader};
  params.pack(data);
  return ackedCommand(addr, osdp_BIOMATCH, data, timeout);
}

OSDP_RESULT_CODE ControlPanel::Maxreply(uint8_t addr, uint16_t max_reply_size, uint16_t timeout) {
  // Low byte first, so 1024 is sent as 0x00 0x04.
  return ackedCommand(addr, osdp_MAXREPLY,
                      {static_cast<uint8_t>(max_reply_size & 0xFF), static_cast<uint8_t>(max_reply_size >> 8)},
                      timeout);
}

OSDP_RESULT_CODE ControlPanel::Abort(uint8_t addr, uint16_t timeout) {
  OsdpPacket r;
  return OsdpCpComms::Query(addr, osdp_ABORT, timeout, r);
}

OSDP_RESULT_CODE ControlPanel::Mfg(uint8_t addr, const MfgCommand& params, uint16_t timeout, MfgReply& reply) {
  std::vector<uint8_t> data;
  params.pack(&data);
  OsdpPacket r;
  const OSDP_RESULT_CODE rc = OsdpCpComms::Query(addr, osdp_MFG, data, timeout, r);
  if (rc != OSDP_SUCCESS) return rc;
  logAck(r);
  // Any other reply code still returns success but leaves reply as the caller passed it, so the
  // result alone does not show whether manufacturer data came back.
  if (r.code == osdp_MFGREP) {
    if (r.data.size() < MfgReply::minimumLength) return OSDP_ERROR_LEN;
    reply = MfgReply(r.data);
  }
  return rc;
}

OSDP_RESULT_CODE ControlPanel::Comset(uint8_t addr, uint8_t new_address, uint32_t baud, uint16_t timeout) {
  // Keeping the current address is allowed, which is how Discovery changes just the baud rate. The
  // DEVICE_COUNT test comes first so that the table is not asked about an address outside it.
  if (new_address != addr && new_address < PDTable::DEVICE_COUNT && PDTable::isDiscovered(new_address))
    return OSDP_ERROR_ADDRESS_IN_USE;
  if (new_address > MAX_DISCOVERY_ADDRESS) {
    debug::print("Invalid address given\n");
    return OSDP_ERROR_ADDR;
  }
  // The rate goes low byte first: 9600 is 0x2580, sent as 0x80 0x25 0x00 0x00.
  const std::vector<uint8_t> data{new_address, static_cast<uint8_t>(baud & 0xFF), static_cast<uint8_t>(baud >> 8),
                                  static_cast<uint8_t>(baud >> 16), static_cast<uint8_t>(baud >> 24)};
  OsdpPacket r;
  const OSDP_RESULT_CODE rc = OsdpCpComms::Query(addr, osdp_COMSET, data, timeout, r);
  if (rc != OSDP_SUCCESS) return rc;
  if (r.code != osdp_COM) {
    unexpected(r.code);
    return OSDP_ERROR_WRONG_RESPONSE;
  }
  CommunicationConfigurationReport report(r.data);
  report.print();
  auto target = PDTable::getDevice(new_address).lock();
  if (new_address != addr) {
    auto old = PDTable::getDevice(addr).lock();
    if (old && target) {
      // The record follows the device to its new address, and the old slot is emptied only after
      // the copy has been taken.
      target->copy(*old);
      old->clear();
    }
  }
  // Set after the copy, so that nothing carried over from the old record can replace the new rate.
  if (target) target->setBaud(baud);
  return OSDP_SUCCESS;
}

OSDP_RESULT_CODE ControlPanel::Keyset(uint8_t addr, uint8_t key_type, const std::string& key, uint16_t timeout) {
  {
    // Held just while the session state is read; the scope ends before Query is called.
    std::lock_guard<std::mutex> bus(OsdpUart::mutex);
    auto pd = PDTable::getDevice(addr).lock();
    if (!pd) throw std::runtime_error("Unable to lock device");
    // A base key travels only inside a secure session (a first key inside one opened with the
    // default key), whatever installationMode says.
    if (key_type == OSDP_KEY_SCBK && !pd->isSecure()) return OSDP_ERROR_SECURITY;
  }
  // Every accepted key becomes the record's base key, which takes exactly 16 bytes: anything
  // else would lock the device out.
  if (key.size() != PD::SCBK_D_KEY.size()) return OSDP_ERROR_LEN;
  std::vector<uint8_t> data(2 + key.size());
  // The payload is key type, key length, then the key, so a 16-byte key makes 18 bytes with 16 in
  // the second.
  data[0] = key_type;
  data[1] = static_cast<uint8_t>(key.size());
  for (size_t i = 0; i < key.size(); ++i) data[2 + i] = static_cast<uint8_t>(key[i]);
  OsdpPacket r;
  const OSDP_RESULT_CODE rc = OsdpCpComms::Query(addr, osdp_KEYSET, data, timeout, r);
  // Wiped before the result is looked at, so that the error returns below do not leave the key in
  // the buffer.
  std::fill(data.begin(), data.end(), 0);
  if (rc != OSDP_SUCCESS) return rc;
  if (r.code != osdp_ACK) return OSDP_ERROR_WRONG_RESPONSE;
  debug::print("Key changed\n");
  if (auto pd = PDTable::getDevice(addr).lock()) {
    // The key first: a poll in between sets the next session up with the new key, never the old.
    pd->setBaseKey(key);
    // The open session was set up under the previous key, so it no longer counts as secure.
    pd->setIsSecure(false);
    // The flag is shared by the whole panel, so one accepted key ends installation mode for every
    // device.
    installationMode = false;
  }
  return OSDP_SUCCESS;
}

OSDP_RESULT_CODE ControlPanel::Diagnostic(uint8_t, uint16_t) {
  debug::print("Placeholder, do not use\n");
  return OSDP_ERROR_NOT_SUPPORTED;
}

OSDP_RESULT_CODE ControlPanel::Prompt(uint8_t, uint16_t) {
  debug::print("Not yet implemented");
  return OSDP_ERROR_NOT_SUPPORTED;
}

// Replaces the key the panel holds and then opens a session; it does not send the key, so the
// peripheral must already have the same one. The new key stays in the record even if the session
// fails to open.
OSDP_RESULT_CODE ControlPanel::startSecureChannel(uint8_t address, const std::string& key, uint16_t timeout) {
  auto pd = PDTable::getDevice(address).lock();
  if (!pd) throw std::runtime_error("Unable to lock device pointer");
  pd->setBaseKey(key);
  // OsdpCpComms::startSecureChannel is called directly here, not through Query, so the query lock
  // is taken by this function.
  std::lock_guard<std::mutex> lock(OsdpCpComms::query_mutex);
  return OsdpCpComms::startSecureChannel(pd, timeout);
}

// Opens the session with whatever key the record already holds.
OSDP_RESULT_CODE ControlPanel::startSecureChannel(uint8_t address, uint16_t timeout) {
  auto pd = PDTable::getDevice(address).lock();
  if (!pd) throw std::runtime_error("Unable to lock device pointer");
  std::lock_guard<std::mutex> lock(OsdpCpComms::query_mutex);
  return OsdpCpComms::startSecureChannel(pd, timeout);
}

// Works in two passes: first it polls every address in the range, at the given rate or, when baud
// is 0, at each of four rates in turn; then it reads the capabilities of those that answered. A
// missing device record ends the run with an exception.
void ControlPanel::Discovery(uint8_t start, uint8_t end, uint32_t baud, uint16_t timeout, bool auto_whitelist) {
  // 127 is the broadcast address: every peripheral would answer at once.
  const unsigned last = std::min<unsigned>(end, MAX_DISCOVERY_ADDRESS);
  // The whole range is cleared before the first probe, so a device that has gone does not stay
  // listed and the poller leaves these addresses alone meanwhile. If start is above the limit,
  // nothing happens.
  for (unsigned a = start; a <= last; ++a) {
    if (auto pd = PDTable::getDevice(static_cast<uint8_t>(a)).lock()) {
      pd->setDiscovered(false);
      pd->setIsSecure(false);
    }
  }
  static const uint32_t rates[] = {115200, 38400, 19200, 9600};
  std::vector<uint8_t> found;
  for (unsigned a = start; a <= last; ++a) {
    const uint8_t addr = static_cast<uint8_t>(a);
    auto pd = PDTable::getDevice(addr).lock();
    if (!pd) throw std::runtime_error("Could not lock device");
    bool answered = false;
    if (baud != 0) {
      {
        // The line rate and the record change together under the bus lock, so neither changes in
        // the middle of an exchange guarded by it.
        std::lock_guard<std::mutex> bus(OsdpUart::mutex);
        OsdpUart::setBaud(baud);
        pd->setBaud(baud);
      }
      for (int attempt = 0; attempt < 4; ++attempt) {
        const OSDP_RESULT_CODE rc = OsdpCpComms::Query(addr, osdp_POLL, timeout);
        if (rc == OSDP_SUCCESS) answered = true;
        // Silence ends the attempts at once, since waiting again would slow the scan of empty
        // addresses. Other errors are retried, up to four polls in all.
        if (rc == OSDP_SUCCESS || rc == OSDP_ERROR_NO_RESP) break;
      }
    } else {
      // Retries are shared by all four rates, while each rate gets one poll regardless. Two
      // retries spent at 115200 leave two for the rest, and an address costs at most 8 polls.
      int budget = 4;
      for (uint32_t rate : rates) {
        pd->setBaud(rate);
        for (;;) {
          const OSDP_RESULT_CODE rc = OsdpCpComms::Query(addr, osdp_POLL, timeout);
          if (rc == OSDP_SUCCESS) answered = true;
          if (rc == OSDP_SUCCESS || rc == OSDP_ERROR_NO_RESP || budget == 0) break;
          --budget;
        }
        // Stopping here leaves the record at the rate that was answered.
        if (answered) break;
      }
    }
    if (!answered) continue;
    debug::print("Found device at %u\n", addr);
    // Done before the capabilities are read, so the reset cannot undo what they store.
    pd->reset();
    found.push_back(addr);
  }
  for (uint8_t addr : found) {
    CapabilitiesReport report;
    // One second chance. If that fails too, the device is not marked as discovered by this pass,
    // though the steps below still run for it.
    if (CapabilitiesRequest(addr, DISCOVERY_CAP_TIMEOUT, report) != OSDP_SUCCESS)
      CapabilitiesRequest(addr, DISCOVERY_CAP_TIMEOUT, report);
    if (!auto_whitelist) continue;
    // Old and new address are the same, so this just moves the device to the configured baud rate
    // and Comset does not shift any record.
    Comset(addr, addr, Config::getInstance().osdpConfig.baudRate, DISCOVERY_CAP_TIMEOUT);
    auto pd = PDTable::getDevice(addr).lock();
    if (!pd) {
      debug::print("Error clearing blacklist flag\n");
      throw std::runtime_error("Error getting lock");
    }
    pd->setWhitelisted(true);
  }
}

// A case that returns has dealt with the frame. One that breaks, because the payload is too short
// or the card bits do not fit the bytes, calls no callback and ends in the same log line as an
// unknown code.
void ControlPanel::parsePollResponse(OsdpPacket frame) {
  const std::vector<uint8_t>& d = frame.data;
  const uint8_t a = frame.address;
  switch (frame.code) {
    case osdp_ACK:
      return;
    case osdp_LSTATR: {
      if (d.size() < LocalStatusReport::minimumLength) break;
      LocalStatusReport r(d);
      // Tamper and power are tested independently, so one reply can raise both events. A reply
      // with both clear raises none, so listeners are not told when a condition ends.
      if (r.tamper) {
        debug::print("Tamper event: %u\n", a);
        if (callback_tamper_event) callback_tamper_event(a);
      }
      if (r.power) {
        debug::print("Powerfail event: %u\n", a);
        if (callback_powerfail_event) callback_powerfail_event(a);
      }
      return;
    }
    case osdp_ISTATR: {
      InputStatusReport r(d);
      if (callback_input_event) callback_input_event(a, r.input_state, r.mask);
      return;
    }
    case osdp_OSTATR: {
      OutputStatusReport r(d);
      if (callback_output_event) callback_output_event(a, r.output_state, r.mask);
      return;
    }
    case osdp_RSTATR: {
      ReaderTamperStatusReport r(d);
      if (callback_reader_tamper_event) callback_reader_tamper_event(a, r.tamper_state, r.mask);
      return;
    }
    case osdp_RAW: {
      if (d.size() < 4) break;
      // The bit count comes low byte first: 26 arrives as 0x1A 0x00 and needs exactly four card
      // bytes after the four-byte header.
      const uint16_t bits = static_cast<uint16_t>(d[2] | d[3] << 8);
      std::vector<uint8_t> card = tail(d, 4);
      if (!rightAlign(card, bits)) break;
      debug::print("Reader: %u\n", d[0]);
      debug::print("Format: %u\n", d[1]);
      debug::print("Bits: %u\nData: 0x", bits);
      dump("", card, 0);
      if (callback_raw_card_data) callback_raw_card_data(a, d[0], d[1], bits, card);
      return;
    }
    case osdp_FMT: {
      if (d.size() < 3) break;
      // The count goes on as announced; the hooks read only the characters that came.
      std::vector<uint8_t> chars = tail(d, 3);
      const uint8_t count = d[2];
      debug::print("Reader: %u\n", d[0]);
      debug::print("Direction: %u\n", d[1]);
      debug::print("Characters: %u\nData: ", count);
      dump("", chars, 0);
      if (callback_card_data) callback_card_data(a, d[0], d[1], count, chars);
      return;
    }
    case osdp_KEYPAD: {
      if (d.size() < 2) break;
      std::vector<uint8_t> digits = tail(d, 2);
      // As with card characters, the announced count is passed on unchanged and may differ from
      // digits.size().
      const uint8_t count = d[1];
      debug::print("Reader: %u\n", d[0]);
      debug::print("Digits: %u\nData: ", count);
      dump("", digits, 0);
      if (callback_keypad_data) callback_keypad_data(a, d[0], count, digits);
      return;
    }
    case osdp_BIOREADR: {
      if (d.size() < 6) break;
      std::vector<uint8_t> tpl = tail(d, 6);
      // The announced length is cut to what arrived: 300 announced with 250 bytes present gives
      // 250. Extra bytes stay in tpl, so length marks the end of the template.
      const uint16_t length = static_cast<uint16_t>(std::min<size_t>(d[4] | d[5] << 8, tpl.size()));
      debug::print("Reader: %u\n", d[0]);
      debug::print("Status: %u\n", d[1]);
      debug::print("Type: %u\n", d[2]);
      debug::print("Quality: %u\n", d[3]);
      debug::print("Length: %u\nTemplate 0x", length);
      dump("", tpl, 0);
      if (callback_scan_data) callback_scan_data(a, d[0], d[1], d[2], d[3], length, tpl);
      return;
    }
    case osdp_BIOMATCHR: {
      if (d.size() < 3) break;
      debug::print("Reader: %u\n", d[0]);
      debug::print("Status: %u\n", d[1]);
      debug::print("Score: %u\n", d[2]);
      if (callback_bio_match_data) callback_bio_match_data(a, d[0], d[1], d[2]);
      return;
    }
    case osdp_BUSY:
      debug::print("Reader busy");
      return;
    default:
      break;
  }
  unexpected(frame.code);
}

// Returns whether the table offered a device, not whether the poll worked; Poller uses this to
// choose its pause.
bool ControlPanel::pollNext() {
  PD_ptr next;
  if (!PDTable::getNextReady(next)) return false;
  auto pd = next.lock();
  if (!pd) return false;
  // A skipped device still counts as offered, so the poller moves on to the next one after the
  // short pause.
  if (!pd->isDiscovered() || pd->isBlacklisted()) return true;
  Poll(pd->getAddress(), pollTimeoutMs.load());
  return true;
}

// Thread body that runs until exit is set. The mode is read on each round, so a switch to or from
// control-panel mode needs no restart of the thread.
void ControlPanel::Poller(std::atomic<bool>& exit) {
  // Sleeps in slices so that the stop flag is seen within 10 ms.
  auto pause = [&exit](int ms) {
    for (int slept = 0; slept < ms && !exit.load(); slept += 10) TimeSource::sleepMs(10);
  };
  while (!exit.load()) {
    if (Config::getInstance().systemMode == CONTR) {
      bool offered = false;
      try {
        // An exception is caught inside the loop, so one failing device does not end polling.
        // offered then stays false and the longer pause follows.
        offered = pollNext();
      } catch (const std::exception& e) {
        debug::print("Poll failed: %s\n", e.what());
      }
      pause(offered ? 10 : 100);
    } else {
      // Outside control-panel mode the loop just looks again about once a second.
      pause(1000);
    }
  }
  debug::print("Terminating poller thread\n");
}

void ControlPanel::setSecureMode(SecureMode::MODE mode) {
  secureMode = mode;
  // Turning security off also drops the secure flag of every device; other modes leave existing
  // flags alone.
  if (mode == SecureMode::NONE) PDTable::clearFlagForAll(DEVICE_SECURE);
}

SecureMode::MODE ControlPanel::getSecureMode() { return secureMode; }

void ControlPanel::init() {
  // A repeated call keeps the first descriptor instead of leaking it.
  if (_fd >= 0) return;
  // Non-blocking, so reading it with nothing signalled returns at once, and close-on-exec keeps it
  // out of programs started by this process. On failure _fd stays negative, so init can be tried
  // again.
  _fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (_fd < 0) throw std::runtime_error("Error creating CP efd");
}
