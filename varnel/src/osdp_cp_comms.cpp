/*
 * Carries one command at a time from the controller to a device and brings back its checked reply.
 * Query takes query_mutex, lets applyPolicy open a secure session where the mode asks for one,
 * then pairs TransmitFrame with GetResponse and records the outcome in the device's error count.
 * The session is opened by startSecureChannel in two steps, ChallengePD and then ServerCryptogram,
 * both sent through handshakeStep. The PD object holds the state these steps share: sequence
 * number, secure flag, session keys and the running MACs. That state stays in step with the device
 * only if exchanges do not overlap.
 */
#include "osdp_cp_comms.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cstdio>
#include <stdexcept>

#include "debug.h"
#include "osdp_cp.h"
#include "osdp_uart.h"
#include "time_source.h"

// Held for a whole exchange, including a handshake started by applyPolicy. It is taken before
// OsdpUart::mutex, which TransmitFrame locks inside it; taking the two in the opposite order could
// deadlock.
std::mutex OsdpCpComms::query_mutex;
// Shared send buffer, refilled by each TransmitFrame call while it holds OsdpUart::mutex.
std::vector<uint8_t> OsdpCpComms::outBuf;
// Supplies the controller's random number for the handshake and can be replaced. With an empty
// function, or one that returns false, startSecureChannel stops before anything is sent.
OsdpCpComms::RandomSource OsdpCpComms::randomSource = &OsdpCpComms::osRandom;

namespace {

using Receiver = OsdpCpReceiver<OsdpPacket>;

void reportException(int line, const std::exception& e) {
  std::printf("Caught exception at line number %d in file %s: %s\n", line, __FILE__, e.what());
  std::fflush(stdout);
}

// A reason not in the list gives an empty string, so the log then shows just the number.
const char* nakName(uint8_t reason) {
  switch (reason) {
    case ECR_BAD_CHECK: return "ECR_BAD_CHECK";
    case ECR_LENGTH: return "ECR_LENGTH";
    case ECR_UNKOWN_CMD: return "ECR_UNKOWN_CMD";
    case ECR_SQN_ERROR: return "ECR_SQN_ERROR";
    case ECR_SCP_UNSUPPORTED: return "ECR_SCP_UNSUPPORTED";
    case ECR_SEC_NOT_MET: return "ECR_SEC_NOT_MET\n";
    case ECR_BIO_TYPE_UNSP: return "ECR_BIO_TYPE_UNSP";
    case ECR_BIO_FMT_UNSP: return "ECR_BIO_FMT_UNSP";
    case ECR_CANT_PROCESS: return "ECR_CANT_PROCESS";
    default: return "";
  }
}

// Tells GetResponse which NAK reasons drop the secure session and reset the sequence number. The
// others, such as an unsupported biometric type, refuse one command and leave the session up.
bool endsSession(uint8_t reason) {
  switch (reason) {
    case ECR_BAD_CHECK:
    case ECR_LENGTH:
    case ECR_UNKOWN_CMD:
    case ECR_SQN_ERROR:
    case ECR_SEC_NOT_MET:
    case ECR_CANT_PROCESS:
      return true;
    default:
      return false;
  }
}

// Whether a received reply answers the command just sent to `address`: it comes from that
// device, carries the reply flag and the command's sequence number. Anything else (a reply held
// back past its time-out and arriving during a later exchange, a command echoed on the line) is
// not the answer and must not be taken for it.
bool answers(const OsdpPacket& p, uint8_t address, uint8_t sequence) {
  if (p.address != address) return false;
  // Byte 1 of a frame is the address, with the top bit set in replies: device 5 answers with 0x85,
  // while an echo of the command to it shows 0x05. The size test keeps the index within the
  // buffer.
  if (p.raw.size() < 2 || (p.raw[1] & 0x80) == 0) {
    debug::print("Dropped a frame without the reply flag\n");
    return false;
  }
  if (p.control.sequence_number() != sequence) {
    debug::print("Dropped a reply of sequence %u while waiting for %u\n", p.control.sequence_number(), sequence);
    return false;
  }
  return true;
}

// Turns the table's weak pointer into an owning one, so the device outlives the exchange even if
// the table drops it meanwhile. Throws std::runtime_error when there is no such device; Query lets
// that reach its caller.
std::shared_ptr<PD> lockDevice(uint8_t addr, const char* failure) {
  auto pd = PDTable::getDevice(addr).lock();
  if (!pd) throw std::runtime_error(failure);
  return pd;
}

}  // namespace

// getrandom may deliver fewer bytes than asked, so the loop goes on from where it stopped: after 5
// of 8 bytes it asks for 3 more at offset 5. An error returns false, and the partly filled buffer
// must not be used.
bool OsdpCpComms::osRandom(Aes::rnd_t& out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Decides whether a command may go out, opening a session first if needed. Runs with query_mutex
// held, so the handshake below it must use TransmitFrame and GetResponse directly: a call to Query
// would lock the same mutex twice.
OSDP_RESULT_CODE OsdpCpComms::applyPolicy(const std::shared_ptr<PD>& device, uint8_t code, uint16_t timeout) {
  const SecureMode::MODE mode = ControlPanel::getSecureMode();
  if (!device->isDiscovered()) {
    // Before discovery there is no session to require, so ENFORCE lets just the poll and
    // capability commands through.
    if (mode == SecureMode::ENFORCE && code != osdp_POLL && code != osdp_CAP) return OSDP_ERROR_SECURITY;
    return OSDP_SUCCESS;
  }
  if (mode == SecureMode::NONE) return OSDP_SUCCESS;
  if (mode == SecureMode::TRY) {
    // The handshake result is ignored on purpose of the mode: in TRY the command goes out with or
    // without a session.
    if (!device->isSecure() && device->isSecureChannelSupported()) startSecureChannel(device, timeout);
    return OSDP_SUCCESS;
  }
  // ENFORCE, and a mode never set.
  if (!device->isSecureChannelSupported()) {
    // The capability request still passes, so that a device without secure channel support can be
    // asked again what it supports.
    if (code == osdp_CAP) return OSDP_SUCCESS;
    device->error(OSDP_ERROR_WRONG_RESPONSE);
    return OSDP_ERROR_SECURITY;
  }
  if (device->isSecure()) return OSDP_SUCCESS;
  // Each attempt waits for up to two replies, so with a timeout of 250 ms a device that keeps
  // failing at the second step can hold the caller, and query_mutex, for about 1.5 s.
  for (int attempt = 0; attempt < 3; ++attempt)
    if (startSecureChannel(device, timeout) == OSDP_SUCCESS) return OSDP_SUCCESS;
  device->error(OSDP_ERROR_SECURITY);
  return OSDP_ERROR_SECURITY;
}

// Returns the policy's refusal, a transport or MAC error, or the result of the reply itself.
// Throws if the address is not in the device table. `result` is meaningful only after a reply was
// accepted.
OSDP_RESULT_CODE OsdpCpComms::Query(uint8_t addr, uint8_t code, const uint8_t* tx_data, uint16_t data_len,
                                    uint16_t timeout, OsdpPacket& result) {
  std::lock_guard<std::mutex> lock(query_mutex);
  auto device = lockDevice(addr, "Couldn't get pointer");

  const OSDP_RESULT_CODE policy = applyPolicy(device, code, timeout);
  if (policy != OSDP_SUCCESS) return policy;

  OsdpPacket frame(*device);
  frame.code = code;
  if (tx_data != nullptr && data_len > 0) frame.data.assign(tx_data, tx_data + data_len);
  // Discovery asks undiscovered addresses, where silence is the answer: no repeats there.
  const int sends = device->isDiscovered() ? 1 + REPEATS_AFTER_TIMEOUT : 1;
  OSDP_RESULT_CODE rc = OSDP_ERROR_NO_RESP;
  // Only silence leads to another send; a NAK or a bad MAC ends the loop. The sequence number
  // moves on only when a reply is accepted, so a repeat carries the same number as the first send.
  for (int sent = 0; sent < sends && rc == OSDP_ERROR_NO_RESP; ++sent) {
    if (sent > 0) debug::print("No reply: command sent again\n");
    try {
      TransmitFrame(frame);
    } catch (const std::exception& e) {
      reportException(__LINE__, e);
      return OSDP_ERROR_EXCEPTION;
    }
    rc = GetResponse(device, timeout, result);
  }
  // A NAK counts as an error here too. Refusals by applyPolicy returned earlier and do their own
  // counting.
  if (rc != OSDP_SUCCESS) device->error(rc);
  else device->resetErrorCount();
  return rc;
}

OSDP_RESULT_CODE OsdpCpComms::Query(uint8_t addr, uint8_t code, const std::vector<uint8_t>& tx_data, uint16_t timeout,
                                    OsdpPacket& result) {
  // The length is narrowed to 16 bits below; without this check 65536 bytes would become a length
  // of 0 and the command would go out without its data.
  if (tx_data.size() > 0xFFFF) return OSDP_ERROR_LEN;
  return Query(addr, code, tx_data.data(), static_cast<uint16_t>(tx_data.size()), timeout, result);
}

OSDP_RESULT_CODE OsdpCpComms::Query(uint8_t addr, uint8_t code, uint16_t timeout, OsdpPacket& result) {
  return Query(addr, code, nullptr, 0, timeout, result);
}

// For commands whose reply content does not matter. The reply is still awaited and checked, and a
// NAK is still reported.
OSDP_RESULT_CODE OsdpCpComms::Query(uint8_t addr, uint8_t code, uint16_t timeout) {
  OsdpPacket discard;
  return Query(addr, code, nullptr, 0, timeout, discard);
}

// Takes the frame by value because encrypt and the sequence number change it. Query can therefore
// send its plain frame again, and each send encrypts from the original data rather than from data
// already encrypted.
void OsdpCpComms::TransmitFrame(OsdpPacket frame) {
  PD_ptr weak = PDTable::getDevice(frame.address);
  // Held from the baud change to the end of the write, so another holder of the lock cannot change
  // the rate between the two.
  std::lock_guard<std::mutex> bus(OsdpUart::mutex);
  {
    auto device = weak.lock();
    if (!device) throw std::runtime_error("Unable to lock device");
    try {
      OsdpUart::setBaud(device->getBaud());
    } catch (const std::exception& e) {
      reportException(__LINE__, e);
      throw;
    }
    if (device->isDiscovered()) {
      // In a session: MAC only without data, padded and encrypted data otherwise.
      if (device->isSecure()) frame.encrypt(false);
      frame.control.set_sequence_number(device->getSequenceNumber());
    }
  }
  // Packing comes last, since the bytes must include the encryption and the sequence number set
  // above.
  const uint16_t n = frame.pack(outBuf);
  if (n == 0) {
    debug::print("Invalid frame length\n");
    return;
  }
  frame.print();
  // Frames left from an earlier exchange are discarded before the command goes out. Flushing after
  // the write could throw away a fast reply.
  Receiver::instance().flush();
  const std::vector<uint8_t> copy = outBuf;
  OsdpUart::writeUart(copy);
  TimeSource::sleepMs(2);
}

// Waits for the answer to the last command, verifies it, decrypts it and advances the device's
// sequence number. A timeout of 0 means no wait: it reports success with `result` untouched and
// the sequence number unchanged.
OSDP_RESULT_CODE OsdpCpComms::GetResponse(const std::shared_ptr<PD>& device, uint32_t timeout, OsdpPacket& result) {
  if (timeout == 0) return OSDP_SUCCESS;
  Timer limit(timeout, &TimeSource::replyNow);
  limit.start();
  // The command went out with the device's sequence number (TransmitFrame); its answer repeats it.
  const uint8_t sequence = device->getSequenceNumber() & 0x03;
  Receiver& rx = Receiver::instance();
  for (;;) {
    // The time is read before the queue: a reply queued while this thread waited for the
    // processor (a loaded machine) is taken, not counted as none.
    const bool expired = limit.isExpired();
    bool got = false;
    if (rx.getPacketCount() > 0) {
      OsdpPacket p;
      if (rx.getPacket(p) && answers(p, device->getAddress(), sequence)) {
        result = p;
        got = true;
      }
    } else if (!expired) {
      TimeSource::sleepMs(1);
    }
    if (got) break;
    // After the time is up the loop still empties the queue, as the right answer may sit behind
    // frames that `answers` rejects.
    if (expired && rx.getPacketCount() == 0) return OSDP_ERROR_NO_RESP;
  }

  const bool blockBit = result.control.security_control_block();
  // The last 4 received bytes are taken as the MAC and the rest is what it covers: 30 bytes
  // received give 26 covered. This check comes before decryption, so data that fails it is never
  // decrypted.
  if (result.hasMac()) {
    std::vector<uint8_t> covered = result.rawRxData();
    if (covered.size() < 4) return OSDP_ERROR_MAC;
    covered.resize(covered.size() - 4);
    const Aes::dataBlock mac =
        Aes::calculateMac(device->getCommandMac(), device->getSessionMac1(), device->getSessionMac2(), covered);
    if (!std::equal(mac.begin(), mac.begin() + 4, result.mac.begin())) {
      debug::print("MACs didn't match\n");
      return OSDP_ERROR_MAC;
    }
    debug::print("MAC matches\n");
    // Only 4 of the 16 MAC bytes travel on the line, but the full value is kept, because the MACs
    // of a session are chained and the next one builds on it.
    device->setReplyMac(mac);
  } else if (device->isSecure() && result.code != osdp_NAK && result.code != osdp_BUSY) {
    // Inside a session every reply but a NAK or BUSY carries a MAC.
    debug::print("MACs didn't match\n");
    return OSDP_ERROR_MAC;
  }

  // SCS_18 marks a reply with encrypted data; a reply protected by a MAC alone skips this step.
  if (blockBit && result.security_block.scsType == SCS_18) {
    try {
      if (!result.decrypt()) return OSDP_ERROR_SECURITY;
    } catch (const std::exception& e) {
      reportException(__LINE__, e);
      return OSDP_ERROR_EXCEPTION;
    }
  }

  const OSDP_RESULT_CODE rc = result.StatusToResultCode();
  // Reached only with an accepted reply; the time-out, MAC and decryption failures above return
  // without advancing. It must stay before the NAK handling, whose resetSequence has to have the
  // last word.
  device->incrementSequence();
  if (result.code != osdp_NAK) return rc;

  if (result.data.empty()) {
    debug::print("NAK without a reason\n");
    return OSDP_ERROR_NAK;
  }
  const uint8_t reason = result.data[0];
  debug::print("%u - %s", reason, nakName(reason));
  if (endsSession(reason)) {
    // The next Query then finds the device not secure, and applyPolicy can start a new handshake
    // if the mode calls for one.
    device->setIsSecure(false);
    device->resetSequence();
  }
  debug::print("\n");
  return OSDP_ERROR_NAK;
}

// Sends one handshake frame and waits for its reply. The caller sets the control bits in `frame`
// beforehand; whether the reply is the right one for the step is also left to the caller.
OSDP_RESULT_CODE OsdpCpComms::handshakeStep(const std::shared_ptr<PD>& device, OsdpPacket& frame, uint8_t scsType,
                                            uint8_t selector, uint8_t code, const std::vector<uint8_t>& data,
                                            uint16_t timeout, OsdpPacket& reply) {
  // The length counts itself, the type and the one selector byte.
  frame.security_block.len = 3;
  frame.security_block.scsType = scsType;
  frame.security_block.data = {selector};
  frame.data = data;
  frame.code = code;
  try {
    TransmitFrame(frame);
  } catch (const std::exception& e) {
    reportException(__LINE__, e);
    return OSDP_ERROR_EXCEPTION;
  }
  return GetResponse(device, timeout, reply);
}

// Proves to each side that the other holds the same key, then marks the session secure. Any
// failure leaves the device marked not secure, so a later attempt starts from the beginning.
OSDP_RESULT_CODE OsdpCpComms::startSecureChannel(const std::shared_ptr<PD>& device, uint16_t timeout) {
  Aes::rnd_t rndA{};
  if (!randomSource || !randomSource(rndA)) {
    debug::print("No random number for the secure channel\n");
    return OSDP_ERROR_SECURITY;
  }
  const Aes::key_t sEnc = device->initSessionKey(rndA);
  // Must precede the challenge: with the flag still set, TransmitFrame would encrypt the handshake
  // frames and GetResponse would reject replies that carry no MAC.
  device->setIsSecure(false);

  EncryptionSyncData sync;
  OSDP_RESULT_CODE rc = ChallengePD(device, rndA, sync, device->isUsingDefaultKey(), timeout);
  if (rc != OSDP_SUCCESS) return rc;

  // Both cryptograms use the same key and the same two random numbers, in opposite order, so
  // neither side can answer by echoing the other's value.
  const Aes::dataBlock expected = Aes::generateCryptogram(rndA, sync.pdRandomNumber, sEnc);
  const Aes::dataBlock server = Aes::generateCryptogram(sync.pdRandomNumber, rndA, sEnc);
  debug::print("Calculated cryptogram: ");
  for (uint8_t b : expected) debug::print("0x%02X, ", b);
  debug::print("\nServer cryptogram: ");
  for (uint8_t b : server) debug::print("%02X, ", b);
  debug::print("\n");
  if (sync.clientCryptogram != expected) {
    debug::print("Cryptogram mismatch\n");
    return OSDP_ERROR_SECURITY;
  }
  debug::print("Cryptogram matches\n");
  // Sets up the two MAC keys read just below, so it has to come before the rmacI calculation.
  device->initialiseSessionMacs(rndA);

  // The initial reply MAC the device must send: AES(S-MAC2, AES(S-MAC1, server cryptogram)).
  Aes::dataBlock rmacI{};
  Aes::Aes128ECBEncrypt(device->getSessionMac1(), server, rmacI);
  Aes::Aes128ECBEncrypt(device->getSessionMac2(), rmacI);

  rc = ServerCryptogram(device, server, device->isUsingDefaultKey(), timeout, rmacI);
  OPENSSL_cleanse(rndA.data(), rndA.size());
  if (rc == OSDP_SUCCESS) {
    // Set only after the device's initial reply MAC has been verified; from here on commands are
    // sent protected and replies are expected to carry a MAC.
    device->setIsSecure(true);
    debug::print("Secure channel started\n");
  }
  return rc;
}

// First handshake step: sends the controller's random number and splits the device's answer into
// syncData. It does not judge the cryptogram, which startSecureChannel compares. On failure
// syncData is left unfilled.
OSDP_RESULT_CODE OsdpCpComms::ChallengePD(const std::shared_ptr<PD>& device, const Aes::rnd_t& cp_rnd,
                                          EncryptionSyncData& syncData, bool default_scbk, uint16_t timeout) {
  const uint8_t selector = default_scbk ? OSDP_KEY_SCBK_D : OSDP_KEY_SCBK;
  if (!device->isSecureChannelSupported()) {
    debug::print("Device: %u - Secure channel not supported\n", device->getAddress());
    return OSDP_ERROR_NOT_SUPPORTED;
  }
  debug::print("Sending Challenge\n");
  OsdpPacket frame(*device);
  frame.control.set_security_control_block(true);
  OsdpPacket reply;
  const OSDP_RESULT_CODE rc = handshakeStep(device, frame, SCS_11, selector, osdp_CHLNG,
                                            std::vector<uint8_t>(cp_rnd.begin(), cp_rnd.end()), timeout, reply);
  if (rc != OSDP_SUCCESS) return rc;
  // The 32 bytes are the client ID (0 to 7), the device's random number (8 to 15) and its
  // cryptogram (16 to 31). The exact size test keeps the copies below within the data.
  if (reply.code == osdp_CCRYPT && reply.security_block.scsType == SCS_12 && reply.data.size() == 32) {
    std::copy(reply.data.begin(), reply.data.begin() + 8, syncData.clientID.begin());
    std::copy(reply.data.begin() + 8, reply.data.begin() + 16, syncData.pdRandomNumber.begin());
    std::copy(reply.data.begin() + 16, reply.data.begin() + 32, syncData.clientCryptogram.begin());
    debug::print("Challenge done\n");
    return OSDP_SUCCESS;
  }
  debug::print("Challenge error\n");
  return OSDP_ERROR_SECURITY;
}

// Second handshake step: sends the controller's proof and accepts the device's initial reply MAC
// only if it equals the value computed by the caller.
OSDP_RESULT_CODE OsdpCpComms::ServerCryptogram(const std::shared_ptr<PD>& device, const Aes::dataBlock& cryptogram,
                                               bool default_scbk, uint16_t timeout,
                                               const Aes::dataBlock& expectedRmacI) {
  debug::print("Sending server cryptogram\n");
  const uint8_t selector = default_scbk ? OSDP_KEY_SCBK_D : OSDP_KEY_SCBK;
  OsdpPacket frame(*device);
  // The security block bit alone: this frame goes with the checksum whatever the device's mode.
  frame.control.value = 0x08;
  OsdpPacket reply;
  const OSDP_RESULT_CODE rc = handshakeStep(device, frame, SCS_13, selector, osdp_SCRYPT,
                                            std::vector<uint8_t>(cryptogram.begin(), cryptogram.end()), timeout, reply);
  if (rc != OSDP_SUCCESS) return rc;
  // The status byte 0x01 says the device accepted the cryptogram. The emptiness and size tests
  // come before the reads that depend on them.
  if (reply.code == osdp_RMAC_I && reply.security_block.scsType == SCS_14 && !reply.security_block.data.empty() &&
      reply.security_block.data[0] == 0x01 && reply.data.size() >= 16) {
    Aes::dataBlock rmacI{};
    std::copy(reply.data.begin(), reply.data.begin() + 16, rmacI.begin());
    if (rmacI != expectedRmacI) {
      debug::print("Initial reply MAC mismatch\n");
      return OSDP_ERROR_SECURITY;
    }
    // Seeds the MAC chain: the first command of the session builds on this value, so both ends
    // must hold the same one.
    device->setReplyMac(rmacI);
    debug::print("Cryptogram sent succesfully\n");
    return OSDP_SUCCESS;
  }
  debug::print("Incorrect response code: 0x%02X\n", reply.code);
  return OSDP_ERROR_SECURITY;
}
