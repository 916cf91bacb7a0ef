// varnel's peripheral role: command frames as they come off the line, cut into frames, checked
// and processed by the peripheral engine with the service's own command handlers.
//
// Input: one mode byte, then
//   mode bit 1 clear: the bytes of the line;
//   mode bit 1 set: commands as records (count n, then n bytes of frame fields, see
//     fuzzosdp::closeFrame), each closed (length, MAC, check) by the target;
//   mode bit 0 set: a secure channel is opened first (default key, install mode), so that
//     secured records carry the right MACs and their data is encrypted (mode bit 2 clear).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "config.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/osdp_frames.h"
#include "libcorvelosdp/libcorvelosdp.h"
#include "osdp_pd.h"
#include "osdp_uart.h"

namespace {

using fuzzosdp::Bytes;

const Aes::key_t kScbkD = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
                           0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
const Aes::rnd_t kRndA = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};

osdpContextT ctx;
uint8_t tx[OsdpPd::CNX_BUFFER_SIZE];
uint8_t dataBuffer[OsdpPd::DATA_BUFFER_SIZE];

// Fixed random numbers: a run depends on its input alone.
bool fixedCCrypt(osdpContextT* c, osdpCcryptT* occ) {
  std::memcpy(occ->client_id, c->vendor_code, 3);
  std::memset(occ->client_id + 3, 0x41, 5);
  for (int i = 0; i < 8; ++i) occ->random_number[i] = static_cast<uint8_t>(0xA0 + i);
  return true;
}

void resetContext() {
  OsdpPd::init();  // the service's own state: key, install mode
  std::memset(&ctx, 0, sizeof ctx);
  initContext(&ctx);
  ctx.fpOsdpGeneral = OsdpPd::osdpGeneral;
  ctx.fpGetKeySet = OsdpPd::getTopSecretKey;
  ctx.fpOsdpCCrypt = fixedCCrypt;
  ctx.fpAes128ECB = OsdpPd::Aes128ECB;
  ctx.fpAes128CBC = OsdpPd::Aes128CBC;
  set_cnx_address(&ctx, 0);
  set_cnx_check_type(&ctx, USE_CRC);
  const uint8_t serial[4] = {0xCC, 0xDD, 0xEE, 0xFF};
  const uint8_t firmware[3] = {0x00, 0x03, 0x20};
  set_cnx_versions(&ctx, OsdpPd::VENDOR_CODE, OsdpPd::MODEL, OsdpPd::VERSION, serial, firmware);
  set_cnx_tx_buffer(&ctx, tx, sizeof tx);
  set_cnx_pdcap_buffer(&ctx, OsdpPd::device_cap, OsdpPd::DEVICE_CAP_SIZE);
  set_cnx_data_buffer(&ctx, dataBuffer, sizeof dataBuffer);
  set_cnx_install_mode(&ctx, true);
}

// One frame as the service handles it; the reply (from SOM) or nothing.
Bytes handle(Bytes frame) {
  if (frame.empty() || frame.size() > OsdpPd::CNX_BUFFER_SIZE) return {};
  ctx.txBufferOffset = 0;
  osdpMsgT msg;
  set_msg_rx_buffer(&msg, frame.data(), static_cast<uint16_t>(frame.size()));
  msg.lth = static_cast<uint16_t>(frame.size());
  if (parse_message(&msg) != RET_OK) return {};
  process_osdp_message(&ctx, &msg);
  if (ctx.txBufferOffset < 2) return {};
  return Bytes(tx + 1, tx + ctx.txBufferOffset);
}

// The reply's MAC continues the chain.
void followReply(const Bytes& r, fuzzosdp::Session& s) {
  if (r.size() < 14 || (r[4] & 0x08) == 0) return;
  const size_t length = r[2] | (r[3] << 8);
  const size_t check = (r[4] & 0x04) ? 2 : 1;
  if (length != r.size() || r[6] < 0x15 || r[6] > 0x18 || length < check + 4 + 6) return;
  s.chain = s.mac(r, length - check - 4);
}

bool openSession(fuzzosdp::Session& s) {
  s.derive(kScbkD, kRndA);
  Bytes chlng = {0x00, 0x0D, 0x03, 0x11, 0x00, 0x76};
  chlng.insert(chlng.end(), kRndA.begin(), kRndA.end());
  const Bytes ccrypt = handle(fuzzosdp::closeFrame(chlng, nullptr, false));
  if (ccrypt.size() < 41) return false;
  Aes::rnd_t rndB;
  std::memcpy(rndB.data(), &ccrypt[17], 8);
  const Aes::dataBlock server = Aes::generateCryptogram(rndB, kRndA, s.sEnc);
  Bytes scrypt = {0x00, 0x0E, 0x03, 0x13, 0x00, 0x77};
  scrypt.insert(scrypt.end(), server.begin(), server.end());
  handle(fuzzosdp::closeFrame(scrypt, nullptr, false));
  // RMAC-I starts the chain.
  Aes::dataBlock t;
  Aes::Aes128ECBEncrypt(s.sMac1, server, t);
  Aes::Aes128ECBEncrypt(s.sMac2, t, s.chain);
  return ctx.is_secure_complete;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLibraryOutput();
  Config& cfg = Config::getInstance();
  cfg.macAddress = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  cfg.systemMode = READER;
  cfg.osdpConfig.address = 0;
  cfg.osdpConfig.baudRate = 115200;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const uint8_t mode = data[0];
  resetContext();
  fuzzosdp::Session session;
  const bool secure = (mode & 1) && openSession(session);
  if (mode & 2) {
    size_t at = 1;
    while (at < size) {
      const size_t n = data[at++];
      if (at + n > size) break;
      const Bytes fields(data + at, data + at + n);
      at += n;
      const Bytes reply = handle(fuzzosdp::closeFrame(fields, secure ? &session : nullptr, (mode & 4) == 0));
      if (secure) followReply(reply, session);
    }
    return 0;
  }
  std::deque<uint8_t> line(data + 1, data + size);
  for (Bytes& frame : OsdpUart::cutFrames(line)) handle(frame);
  return 0;
}
