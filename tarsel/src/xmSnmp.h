// BLE credentials and settings of the reader module, over SNMPv3 messages to the module's
// secure access module (carried in command 53) and its Bluetooth bridge commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mqtt_link.h"

namespace tarsel {

struct BleCredential {
  bool found = false;
  uint64_t number = 0;
  int bits = 0;
  std::string pacs;
};

// The service's copy of the module's BLE settings.
struct BleSettings {
  uint8_t tapIn = 0;
  uint8_t pivotPass = 0;
  uint8_t tapInRange = 0;
  uint8_t pivotPassRange = 0;
  uint8_t txPower = 0;
};
extern BleSettings downloadBleSettings;  // filled by the settings download
extern BleSettings eventBleSettings;     // filled by configuration change events

constexpr size_t MAX_LEN_OID_VAL = 64;

// Object identifiers (content bytes as handed to the library).
extern const uint8_t OID_CORE_SERIAL_NUMBER[5];
extern const uint8_t OID_BLE_TX_POWER[6];
extern const uint8_t OID_BLE_CONFIG[6];
extern const uint8_t OID_CONFIG_CHANGE_COUNTER[6];

// What a request leaves for its reply to repeat.
struct SnmpRequestIds {
  uint8_t msgId[4] = {};
  uint32_t requestId = 0;
  bool isSet = false;
};

// A request-id for the next request, from the OS random source: bit 7 cleared, as the module
// expects, and bit 31 too, so that it stays inside the request-id's range (a positive Integer32
// of at most four content bytes). False when no random bytes can be had.
bool drawRequestId(uint32_t& id);
// Builds a Get (requestType != 0) or Set (0) into msg (SNMP_MTU bytes); 1 when built.
int createSnmpOem(const uint8_t* oid, size_t oidLength, const uint8_t* value, size_t valueLength, uint8_t* msg,
                  size_t& msgLength, int requestType, SnmpRequestIds& ids);
// Opens a reply given as hex text of `count` bytes; 1 with the value (at most
// `valueCapacity` bytes), 0 when it does not open or does not answer this request.
int decodeSNMP(const std::string& hexText, size_t count, const SnmpRequestIds& ids, uint8_t* value, size_t valueCapacity,
               size_t& valueLength);
// count pairs of digits to bytes; returns count.
size_t to_byte_array(const char* hexText, size_t count, uint8_t* bytes);
// Get of one object through command 53; 1 with its value.
int readOidValue(const uint8_t* oid, size_t oidLength, uint8_t* value, size_t valueCapacity, size_t& valueLength);
bool setBleTxPower(uint8_t level);
int uploadBleSettings(uint8_t tapIn, uint8_t pivotPass, uint8_t tapInRange, uint8_t pivotPassRange);
// 1 when both objects were read into `out`; 0 leaves `out` as it was.
int readBleConfig(BleSettings& out);
// Reads into the change events' copy.
void readBleConfig();
// REQUEST_BLE_SETTINGS.
void requestBleSettings(const Json& params, Json& result);

// Asks the module for a phone credential.
BleCredential checkBle();
// Test hook: the next checkBle is the first again.
void resetBleForTest();

}  // namespace tarsel
