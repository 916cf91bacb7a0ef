// BLE credentials and settings of the reader module.
#pragma once

#include <cstdint>
#include <string>

namespace tarsel {

struct BleCredential {
  bool found = false;
  uint64_t number = 0;
  int bits = 0;
  std::string pacs;
};

// Asks the module for a phone credential.
BleCredential checkBle();
// Reads the module's current BLE settings into the service's copies.
void readBleConfig();

}  // namespace tarsel
