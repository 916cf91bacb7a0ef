#include "ble.h"

namespace tarsel {

// No BLE support in this build: no phone credential is ever found, nothing is read.
BleCredential checkBle() { return BleCredential{}; }
void readBleConfig() {}

}  // namespace tarsel
