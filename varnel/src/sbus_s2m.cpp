/*
 * Turns the text that SBus::receiveLocked collected into a packet's fields, filling them only
 * after every check has passed.
 */
#include "sbus_s2m.h"

#include <stdexcept>

#include "utils.h"

bool SbusSlaveToMasterPacket::unpack(const std::string& in) {
  // Five characters are the least, so bytes[0] and bytes[1] below exist.
  if (in.size() <= 4) return false;
  if ((in.size() - 1) % 2 != 0) return false;
  std::vector<uint8_t> bytes;
  try {
    bytes = utils::fromHex(in.substr(1));
  } catch (const std::invalid_argument&) {
    return false;  // not hexadecimal: not a reply
  }
  destinationAddress = static_cast<uint8_t>(in[0]);
  messageIdentifier = bytes[0];
  status = bytes[1];
  data.assign(bytes.begin() + 2, bytes.end());
  return true;
}
