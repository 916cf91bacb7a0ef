// OsdpCpComms: the control panel's transaction layer. One Query is one command to one
// peripheral and its reply, under the panel's secure-channel policy: secure-channel set-up,
// MAC and encryption of commands, reply MAC check and decryption, sequence numbers, NAK
// reasons and the device's error counting. Also the secure channel's set-up itself.
//
// Locks, always in this order: query_mutex (a whole exchange), OsdpUart::mutex (a frame being
// prepared and sent), a device record's own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "aes.h"
#include "osdp_packet.h"
#include "pd_table.h"
#include "timer.h"

enum NAK_REASON {
  ECR_BAD_CHECK = 1,
  ECR_LENGTH = 2,
  ECR_UNKOWN_CMD = 3,
  ECR_SQN_ERROR = 4,
  ECR_SCP_UNSUPPORTED = 5,
  ECR_SEC_NOT_MET = 6,
  ECR_BIO_TYPE_UNSP = 7,
  ECR_BIO_FMT_UNSP = 8,
  ECR_CANT_PROCESS = 9,
};

// The contents of a peripheral's osdp_CCRYPT reply.
struct EncryptionSyncData {
  std::array<uint8_t, 8> clientID{};
  Aes::rnd_t pdRandomNumber{};
  Aes::dataBlock clientCryptogram{};
};

class OsdpCpComms {
 public:
  // A command to a discovered device that got no reply in time is sent again, unchanged and with
  // the same sequence number, this many times before the exchange fails: the device then sends
  // its last reply again, so a reply lost on the line (a card read among them) is not lost.
  static constexpr int REPEATS_AFTER_TIMEOUT = 2;

  static std::mutex query_mutex;
  static std::vector<uint8_t> outBuf;  // touched only under OsdpUart::mutex

  // RND.A of each set-up: the OS random generator; false when it cannot deliver (the set-up is
  // then refused). Tests put their own here.
  using RandomSource = std::function<bool(Aes::rnd_t& out)>;
  static RandomSource randomSource;
  static bool osRandom(Aes::rnd_t& out);

  static OSDP_RESULT_CODE Query(uint8_t addr, uint8_t code, const uint8_t* tx_data, uint16_t data_len,
                                uint16_t timeout, OsdpPacket& result);
  static OSDP_RESULT_CODE Query(uint8_t addr, uint8_t code, const std::vector<uint8_t>& tx_data, uint16_t timeout,
                                OsdpPacket& result);
  static OSDP_RESULT_CODE Query(uint8_t addr, uint8_t code, uint16_t timeout, OsdpPacket& result);
  static OSDP_RESULT_CODE Query(uint8_t addr, uint8_t code, uint16_t timeout);

  // Sends one prepared frame to the device of its address. Throws "Unable to lock device", and
  // passes on the exceptions of the speed change, encryption and packing.
  static void TransmitFrame(OsdpPacket frame);
  // Waits up to `timeout` ms (on TimeSource::replyNow) for the answer to the command just sent
  // to the device: a reply from its address, with the reply flag and the command's sequence
  // number. Every other frame that comes meanwhile is dropped and the wait goes on. An answer
  // queued by the time-out is taken, however late this thread looks.
  static OSDP_RESULT_CODE GetResponse(const std::shared_ptr<PD>& device, uint32_t timeout, OsdpPacket& result);

  // Secure channel set-up; callers hold query_mutex.
  static OSDP_RESULT_CODE startSecureChannel(const std::shared_ptr<PD>& device, uint16_t timeout);
  static OSDP_RESULT_CODE ChallengePD(const std::shared_ptr<PD>& device, const Aes::rnd_t& cp_rnd,
                                      EncryptionSyncData& syncData, bool default_scbk, uint16_t timeout);
  static OSDP_RESULT_CODE ServerCryptogram(const std::shared_ptr<PD>& device, const Aes::dataBlock& cryptogram,
                                           bool default_scbk, uint16_t timeout, const Aes::dataBlock& expectedRmacI);

 private:
  // One handshake frame (block of length 3 with the key selector) and its reply.
  static OSDP_RESULT_CODE handshakeStep(const std::shared_ptr<PD>& device, OsdpPacket& frame, uint8_t scsType,
                                        uint8_t selector, uint8_t code, const std::vector<uint8_t>& data,
                                        uint16_t timeout, OsdpPacket& reply);
  static OSDP_RESULT_CODE applyPolicy(const std::shared_ptr<PD>& device, uint8_t code, uint16_t timeout);
};
