#include "osdp_pd.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>

#include "aes.h"
#include "config.h"
#include "debug.h"
#include "mqtt_pd.h"
#include "osdp_uart.h"
#include "time_source.h"
#include "utils.h"

constexpr uint8_t OsdpPd::VENDOR_CODE[3];

// Function code, compliance level, number of items.
const uint8_t OsdpPd::device_cap[OsdpPd::DEVICE_CAP_SIZE] = {
    1, 3, 2,  // contact status monitoring: supervised, 2 inputs
    2, 3, 1,  // output control: timed, 1 output
    3, 1, 0,  // card data format: bit array
    4, 4, 1,  // reader LED control: timed tri-colour, 1 LED
    5, 2, 1,  // reader audible output: timed, 1
    6, 0, 0,  // reader text output: not supported
    7, 2, 0,  // time keeping: time and date, local
    8, 1, 0,  // check character: CRC-16
    9, 1, 1,  // communication security: AES-128
};

std::mutex OsdpPd::contex_mutex;
osdpContextT OsdpPd::context;
uint8_t OsdpPd::cnxBuffer[OsdpPd::CNX_BUFFER_SIZE];
uint8_t OsdpPd::dataBuffer[OsdpPd::DATA_BUFFER_SIZE];
std::vector<uint8_t> OsdpPd::top_secret_key;
bool OsdpPd::installModeSetting = false;
std::string OsdpPd::randomSource;
bool OsdpPd::baudChanged = false;
bool OsdpPd::addressChanged = false;

namespace {

#define REPORT_EXCEPTION(e) std::printf("Caught exception at line number %d in file %s: %s\n", __LINE__, __FILE__, (e).what())

void wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

bool settingOn(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  const std::string s(v);
  return s == "1" || s == "on" || s == "true" || s == "yes";
}

bool validRate(uint32_t rate) { return rate == 9600 || rate == 19200 || rate == 38400 || rate == 115200; }

}  // namespace

void OsdpPd::applyInstallMode() {
  // Install mode: no key of our own yet, or the installation-mode setting is on.
  set_cnx_install_mode(&context, top_secret_key.empty() || installModeSetting);
}

void OsdpPd::installKey(const std::vector<uint8_t>& key) {
  wipe(top_secret_key);
  top_secret_key = key;
  // A key of our own ends install mode.
  installModeSetting = false;
  applyInstallMode();
}

void OsdpPd::init() {
  Config& cfg = Config::getInstance();
  std::lock_guard<std::mutex> lock(contex_mutex);
  std::memset(&context, 0x0A, sizeof context);
  initContext(&context);
  context.user_data = nullptr;
  context.fpOsdpGeneral = osdpGeneral;
  context.fpGetKeySet = getTopSecretKey;
  context.fpOsdpCCrypt = osdpCCrypt;
  context.fpAes128ECB = Aes128ECB;
  context.fpAes128CBC = Aes128CBC;
  set_cnx_address(&context, cfg.osdpConfig.address);
  set_cnx_check_type(&context, USE_CRC);
  const uint8_t serial[4] = {cfg.macAddress[2], cfg.macAddress[3], cfg.macAddress[4], cfg.macAddress[5]};
  const uint8_t firmware[3] = {0x00, cfg.ver.appMajorVersion, cfg.ver.appMinorVersion};
  set_cnx_versions(&context, VENDOR_CODE, MODEL, VERSION, serial, firmware);
  set_cnx_tx_buffer(&context, cnxBuffer, sizeof cnxBuffer);
  set_cnx_pdcap_buffer(&context, device_cap, DEVICE_CAP_SIZE);
  set_cnx_data_buffer(&context, dataBuffer, sizeof dataBuffer);
  context.sequence = 0;
  baudChanged = false;
  addressChanged = false;
  wipe(top_secret_key);

  const char* scbkD = std::getenv("VARNEL_SCBK_D");
  if (scbkD != nullptr) {
    try {
      std::vector<uint8_t> key = utils::fromHex(scbkD);
      if (key.size() != OSDP_KEY_BYTES) throw std::invalid_argument("VARNEL_SCBK_D needs 32 hexadecimal digits");
      set_cnx_default_key(&context, key.data());
      wipe(key);
    } catch (const std::exception& e) {
      // The key itself is never shown; the standard's default stays.
      REPORT_EXCEPTION(e);
    }
  }
  installModeSetting = settingOn("VARNEL_INSTALL_MODE");
  const char* rnd = std::getenv("VARNEL_RANDOM_SOURCE");
  randomSource = rnd != nullptr ? rnd : "";
  applyInstallMode();
}

void OsdpPd::handlePacket() {
  std::lock_guard<std::mutex> lock(contex_mutex);
  // The signal is taken before the queue is drained: a frame queued after this signals anew and
  // one queued before is drained here. Taken after each frame, a signal written just after its
  // frame was drained stays behind with nothing queued and keeps the descriptor ready for good.
  OsdpUart::clearRxSignal();
  std::vector<uint8_t> frame;
  while (OsdpUart::takeFrame(frame, std::chrono::microseconds(1))) {
    answerLocked(frame, [](const uint8_t* bytes, uint16_t length) { OsdpUart::writeUart(bytes, length); });

    // A new speed applies once the reply has left at the old one.
    if (baudChanged) {
      baudChanged = false;
      // A drained port can still hold the reply's last bytes in the line driver (USB and
      // pseudo-terminal lines hand them on later): give them time before the speed changes.
      TimeSource::sleepMs(REPLY_SETTLE_MS);
      try {
        std::lock_guard<std::mutex> bus(OsdpUart::mutex);
        OsdpUart::setBaud();
      } catch (const std::exception& e) {
        REPORT_EXCEPTION(e);
        throw;
      }
    }
  }
}

void OsdpPd::handleFrame(const std::vector<uint8_t>& frame, const Send& send) {
  std::lock_guard<std::mutex> lock(contex_mutex);
  answerLocked(frame, send);
}

void OsdpPd::answerLocked(const std::vector<uint8_t>& received, const Send& send) {
  if (received.empty() || received.size() > CNX_BUFFER_SIZE) return;
  // The engine works in place on the frame.
  std::vector<uint8_t> frame = received;
  osdpMsgT msg;
  set_msg_rx_buffer(&msg, frame.data(), static_cast<uint16_t>(frame.size()));
  msg.lth = static_cast<uint16_t>(frame.size());
  const RETURN_STATUS check = parse_message(&msg);
  bool write = false;
  if (check == RET_OK) {
    const RETURN_STATUS r = process_osdp_message(&context, &msg);
    switch (r) {
      case RET_OK:
      case RET_OK_REPLAY_LAST:
      case RET_BAD_SEQ:
      case RET_SECURITY_REQUIRED:
      case RET_BAD_MAC:
      case RET_BAD_PARAMETER:
        write = true;
        break;
      case RET_BAD_SCB:
        set_nak(&context, OO_NAK_SEC_BLOCK_UNSUPPORTED);
        write = true;
        break;
      case RET_SCB_KEY_NOT_SET:
        set_nak(&context, OO_NAK_SEC_CONDITIONS_NOT_MET);
        write = true;
        break;
      case RET_BAD_ADDRESS:
        break;
      default:
        set_nak(&context, OO_NAK_CMD_REC);
        debug::print("TX UNABLE: ");
        printHex(cnxBuffer, context.txBufferOffset);
        debug::print("\n");
        write = true;
        break;
    }
  } else if (check == RET_BAD_CHECKSUM || check == RET_MSG_TOO_SMALL) {
    // Not answered: which byte the line damaged is unknown. The address may be another reader's,
    // whose answer ours would collide with, and an answer could carry only the sequence number of
    // our last exchange, which a panel takes for a sequence error. Silence it takes for a lost
    // command and sends that again. The context stays as it was, so a repeat of the last command
    // still gets the last reply.
    debug::print("Dropped a frame that fails its check\n");
  }
  if (write && context.txBufferOffset != 0 && send) send(cnxBuffer, context.txBufferOffset);
  // A key set's key lies deciphered in the copy.
  OPENSSL_cleanse(frame.data(), frame.size());

  // A new address applies once the reply has left with the old one.
  if (addressChanged) {
    addressChanged = false;
    set_cnx_address(&context, Config::getInstance().osdpConfig.address);
  }
}

RETURN_STATUS OsdpPd::osdpGeneral(osdpContextT* c, uint8_t command, uint8_t* data, uint16_t len) {
  const auto tooShort = [c]() {
    set_nak(c, OO_NAK_CMD_LENGTH);
    return RET_BAD_PARAMETER;
  };
  const auto badRecord = [c]() {
    set_nak(c, OO_NAK_CMD_REC);
    return RET_BAD_PARAMETER;
  };
  Config& cfg = Config::getInstance();
  switch (command) {
    case OSDP_OUT: {
      if (len < 4) return tooShort();
      const osdpOutT out{data[0], data[1], data[2], data[3]};
      if (out.output_number != 0 || out.control_code > 6) return badRecord();
      MqttPd::publishOutRequest(out);
      return set_ack(c);
    }
    case OSDP_LED: {
      const uint16_t count = len / OSDP_LED_RECORD_SIZE;
      if (count == 0) return badRecord();
      std::vector<osdpLedT> records;
      for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* d = data + i * OSDP_LED_RECORD_SIZE;
        const osdpLedT r{d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13]};
        if (r.led_number != 0) return badRecord();
        records.push_back(r);
      }
      MqttPd::publishLedRequest(records);
      return set_ack(c);
    }
    case OSDP_BUZ: {
      if (len < 5) return tooShort();
      MqttPd::publishBuzRequest(osdpBuzT{data[0], data[1], data[2], data[3], data[4]});
      return set_ack(c);
    }
    case OSDP_TEXT: {
      if (len < 6 || 6u + data[5] > len) return tooShort();
      MqttPd::publishTextRequest(osdpTextT{data[0], data[1], data[2], data[3], data[4], data[5], data + 6});
      return set_ack(c);
    }
    case OSDP_COMSET: {
      if (len < 5) return tooShort();
      const osdpComsetT rec{data[0], data[1], data[2], data[3], data[4]};
      const uint32_t baud = rec.baud_rate_b0 | (uint32_t{rec.baud_rate_b1} << 8) | (uint32_t{rec.baud_rate_b2} << 16) |
                            (uint32_t{rec.baud_rate_b3} << 24);
      // A speed the line cannot run is refused, not half-applied.
      if (rec.address > 0x7E || !validRate(baud)) return badRecord();
      if (rec.address != cfg.osdpConfig.address) {
        cfg.osdpConfig.address = rec.address;
        addressChanged = true;
      }
      if (baud != cfg.osdpConfig.baudRate) {
        cfg.osdpConfig.baudRate = baud;
        baudChanged = true;
      }
      const RETURN_STATUS r = send_message(c, OSDP_COM, 5, data, nullptr);
      MqttPd::publishComsetRequest(rec);
      return r;
    }
    case OSDP_KEYSET: {
      if (len < 2 || 2u + data[1] > len) return tooShort();
      // The engine always uses 16 key bytes: any other length would lock the reader out.
      if (data[1] != OSDP_KEY_BYTES) return badRecord();
      const std::vector<uint8_t> key(data + 2, data + 2 + data[1]);
      installKey(key);
      MqttPd::publishKeysetRequest(osdpKeysetT{data[0], data[1], top_secret_key.data()});
      return set_ack(c);
    }
    case OSDP_BIOREAD: {
      if (len < 4) return tooShort();
      MqttPd::publishBioreadRequest(osdpBioreadT{data[0], data[1], data[2], data[3]});
      return set_ack(c);
    }
    default:
      return RET_RESERVED_MIN;
  }
}

osdpKeysetT OsdpPd::getTopSecretKey() {
  if (top_secret_key.empty()) return osdpKeysetT{1, 0, nullptr};
  return osdpKeysetT{1, static_cast<uint8_t>(top_secret_key.size() & 0xFF), top_secret_key.data()};
}

bool OsdpPd::osdpCCrypt(osdpContextT* c, osdpCcryptT* occ) {
  std::memcpy(occ->client_id, c->vendor_code, 3);
  occ->client_id[3] = c->model;
  occ->client_id[4] = c->version;
  occ->client_id[5] = c->serial_number[3];
  occ->client_id[6] = c->serial_number[2];
  occ->client_id[7] = c->serial_number[1];
  if (!randomSource.empty()) {
    std::ifstream in(randomSource, std::ios::binary);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(occ->random_number), 8));
  }
  size_t got = 0;
  while (got < 8) {
    const ssize_t n = getrandom(occ->random_number + got, 8 - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void OsdpPd::Aes128ECB(bool encrypt, const uint8_t* key, const uint8_t* in, uint8_t* out, int32_t length) {
  if (length > 0) Aes::ecb128(encrypt, key, in, out, static_cast<size_t>(length));
}

void OsdpPd::Aes128CBC(bool encrypt, const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                       int length) {
  if (length > 0) Aes::cbc128(encrypt, key, iv, in, out, static_cast<size_t>(length));
}

void OsdpPd::printHex(const uint8_t* buffer, uint16_t size) {
  for (uint16_t i = 0; i < size; ++i) debug::print("%02X ", buffer[i]);
}

void OsdpPd::setPowerFail(bool state) {
  std::lock_guard<std::mutex> lock(contex_mutex);
  setPowerFailure(&context, state);
}

void OsdpPd::setInput(uint8_t number, uint8_t state) {
  if (number > 1) return;
  std::lock_guard<std::mutex> lock(contex_mutex);
  uint8_t inputs[2] = {context.inputState[0], context.inputState[1]};
  inputs[number] = state;
  set_osdp_input(&context, inputs[0], inputs[1]);
  set_has_osdp_input(&context, true);
}

void OsdpPd::setTamper(bool state) {
  std::lock_guard<std::mutex> lock(contex_mutex);
  setTampered(&context, state);
}

void OsdpPd::setOutputState(uint8_t state) {
  std::lock_guard<std::mutex> lock(contex_mutex);
  set_osdp_output(&context, state);
  set_has_osdp_output(&context, true);
}

void OsdpPd::setCard(int rawBits, const std::string& rawPacsData) {
  std::vector<uint8_t> bytes;
  try {
    bytes = utils::fromHex(rawPacsData);
    if (bytes.size() > CARD_DATA_SIZE) throw std::invalid_argument("Card data longer than 32 bytes");
    const int64_t shift = int64_t{8} * static_cast<int64_t>(bytes.size()) - rawBits;
    if (rawBits != 0 && !bytes.empty() && (shift < 0 || shift > 7))
      throw std::invalid_argument("Bit count does not match the card data");
  } catch (const std::exception& e) {
    REPORT_EXCEPTION(e);
    return;
  }
  if (rawBits == 0 || bytes.empty()) return;
  // Right-aligned bits in, left-aligned bits out: move everything `shift` bits to the front.
  const unsigned shift = static_cast<unsigned>(8 * bytes.size() - static_cast<size_t>(rawBits));
  uint8_t carry = 0;
  for (size_t i = bytes.size(); i-- > 0;) {
    const uint8_t old = bytes[i];
    bytes[i] = static_cast<uint8_t>(((old << shift) & 0xFF) + carry);
    carry = shift ? static_cast<uint8_t>(old >> (8 - shift)) : 0;
  }
  std::lock_guard<std::mutex> lock(contex_mutex);
  if (set_osdp_raw(&context, 0, 0, static_cast<uint8_t>(rawBits & 0xFF), static_cast<uint8_t>((rawBits >> 8) & 0xFF),
                   bytes.data(), static_cast<uint16_t>(bytes.size())) == RET_OK)
    set_has_osdp_raw(&context, true);
}

void OsdpPd::setKey(const std::string& key) {
  std::vector<uint8_t> bytes;
  try {
    bytes = utils::fromHex(key);
    if (bytes.size() != OSDP_KEY_BYTES) throw std::invalid_argument("The key must be 16 bytes");
  } catch (const std::exception& e) {
    wipe(bytes);
    REPORT_EXCEPTION(e);
    return;
  }
  std::lock_guard<std::mutex> lock(contex_mutex);
  installKey(bytes);
  wipe(bytes);
}

void OsdpPd::setAddress(uint8_t address) {
  Config::getInstance().osdpConfig.address = address;
  std::lock_guard<std::mutex> lock(contex_mutex);
  set_cnx_address(&context, address);
}

bool OsdpPd::sessionOpen() {
  std::lock_guard<std::mutex> lock(contex_mutex);
  return context.is_secure && context.is_secure_complete;
}

bool OsdpPd::installMode() {
  std::lock_guard<std::mutex> lock(contex_mutex);
  return context.install_mode;
}
