// A command frame to the I/O coprocessor: '@', address, identifier, command, data, CR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class SbusMasterToSlavePacket {
 public:
  enum COMMAND : uint8_t {
    RESET = 8,
    FIRMWARE_VERSION = 10,
    CONFIGURE_BAUD_RATE = 17,
    CONFIGURE_DIGITAL_INPUTS = 21,
    REQUEST_TRANSACTION = 22,
  };

  static const char HEADER = '@';
  static const char FOOTER = '\r';

  // Clears `out`, then writes the frame: the address as a raw character, every byte after it as
  // two lower-case hexadecimal digits.
  void pack(std::string& out) const;

  uint8_t destinationAddress = 'A';
  uint8_t messageIdentifier = 0;
  uint8_t command = 0;
  std::vector<uint8_t> data;
};
