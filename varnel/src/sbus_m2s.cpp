/*
 * Builds a command frame as text: with address 'A', identifier 1 and command 10 it reads "@A010a"
 * and CR.
 */
#include "sbus_m2s.h"

#include "utils.h"

void SbusMasterToSlavePacket::pack(std::string& out) const {
  out.clear();
  out.push_back(HEADER);
  out.push_back(static_cast<char>(destinationAddress));
  out += utils::toHex(messageIdentifier);
  out += utils::toHex(command);
  if (!data.empty()) out += utils::toHex(data);
  out.push_back(FOOTER);
}
