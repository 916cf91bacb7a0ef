// A reply frame from the I/O coprocessor: '%', address, identifier, status, data, CR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class SbusSlaveToMasterPacket {
 public:
  static const char HEADER = '%';
  static const char FOOTER = '\r';
  // A matching reply with any of these status bits set is an error reply.
  static const uint8_t ERROR_STATUS_BITS = 0xCE;

  // Reads the text between HEADER and FOOTER: the raw address character, then hexadecimal pairs
  // (identifier, status, data). False, leaving the packet as it was, when it is not a reply.
  bool unpack(const std::string& in);

  uint8_t destinationAddress = 'A';
  uint16_t messageIdentifier = 0;
  uint8_t status = 0;
  uint16_t sequence = 0;
  std::vector<uint8_t> data;
};
