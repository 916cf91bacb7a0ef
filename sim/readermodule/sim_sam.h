// The simulated module's secure access module: SNMPv3 Get and Set of a few objects, with
// the module's security (AES-CMAC truncated to 12 bytes, AES-128-CBC with IV 0^8 || salt,
// zero padding), written from the message layout alone.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sim/readermodule/sim_crypto.h"

namespace sim {

class SimSam {
 public:
  SimSam();
  void setKeys(const Bytes& authKey, const Bytes& privKey);
  // Reads {"authKey": hex, "privKey": hex}; false when it cannot.
  bool loadKeyFile(const std::string& path);
  void setObject(const Bytes& oid, const Bytes& value) { objects_[oid] = value; }
  Bytes object(const Bytes& oid) const;
  // The next reply repeats another msgID.
  void spoilNextMsgId() { spoilMsgId_ = true; }

  // One request message: the reply message, or empty when the request does not open
  // (wrong engine, user, keys or MAC).
  Bytes handle(const Bytes& request);

  static const Bytes kEngineId;
  static const Bytes kUserName;

 private:
  Bytes authKey_, privKey_;
  std::map<Bytes, Bytes> objects_;
  bool spoilMsgId_ = false;
};

}  // namespace sim
