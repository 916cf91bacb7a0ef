// Settings of the service's keys, each overridable from the environment.
#pragma once

#include <cstdint>
#include <string>

namespace tarsel::settings {

// TARSEL_SCBK_PATH, "/etc/.tarsel/scbk": the module's secure-session base key.
std::string baseKeyPath();
// TARSEL_REPLY_MAC_CHECK, on: protected replies must carry the chained MAC ("0" turns it off).
bool replyMacCheck();
// TARSEL_SNMP_KEY_FILE, no default: {"authKey": 32 hex digits, "privKey": 32 hex digits},
// a regular file of mode 0600 or stricter.
std::string snmpKeyFilePath();

struct SnmpKeys {
  uint8_t authKey[16] = {};
  uint8_t privKey[16] = {};
};
// False (keys cleared) when the file is not set, unreadable, too open or malformed.
bool loadSnmpKeys(SnmpKeys& keys);

}  // namespace tarsel::settings
