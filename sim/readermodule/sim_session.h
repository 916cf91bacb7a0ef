// The simulated module's side of the secure session: answers the handshake, checks the
// MAC of protected commands and decrypts them, and protects its replies, chaining each
// MAC to the one before as the service does.
#pragma once

#include <cstdint>
#include <string>

#include "sim/readermodule/sim_crypto.h"

namespace sim {

class SimSession {
 public:
  SimSession();
  void setMasterKey(const Bytes& key) { master_ = key; }
  const Bytes& masterKey() const { return master_; }
  const Bytes& uid() const { return uid_; }
  // AES(master, uid || ~uid): what the service's base-key file must hold.
  Bytes baseKey() const;
  bool active() const { return active_; }
  void end() { active_ = false; }
  uint8_t channel() const { return channel_; }

  // Command 1000: the reply body, or empty when the body is malformed.
  Bytes initAuth(const Bytes& body);
  // Command 1001: the reply body (empty: refused, the session stays closed).
  Bytes continueAuth(const Bytes& body);
  // A protected command body "A0 L cipher||mac": the plain body "A0 L content", or empty
  // when its MAC or padding is wrong (the module then answers 06 64F1).
  Bytes unprotect(const Bytes& body);
  // Protects a reply body: the content of its first inner element (BD replies) or of its
  // outer element (others). flipMacBit spoils the MAC on purpose.
  Bytes protect(const Bytes& body, bool flipMacBit);

 private:
  Bytes master_, uid_, random_, host_;
  Bytes sEnc_, sMac1_, sMac2_, cMac_, rMac_;
  bool active_ = false;
  bool handshaking_ = false;
  uint8_t channel_ = 0;
};

// BER helpers shared by the simulator's replies.
Bytes berLength(size_t n);
Bytes tlv(uint8_t tag, const Bytes& content);
// Reads one element at pos: tag, content start and length; false when it does not fit.
bool readTlv(const Bytes& b, size_t pos, uint8_t& tag, size_t& start, size_t& length);

}  // namespace sim
