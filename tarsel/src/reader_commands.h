// Commands to the card-reader module: the codes, the body template of each, and the one
// exchange every command goes through (secure wrapping, framing, send, reply check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarsel {

enum ReaderCommand {
  REQUEST_SAM_FIRMWARE_VERSION = 1,
  SWITCH_AUTONOMOUS_MODE = 2,
  SCAN_FIELD_FOR_CARD = 3,
  SELECT_DRAVO_CARD = 4,
  AUTHENTICATE_DRAVO_CARD = 5,
  READ_DRAVO_DATA = 6,
  WRITE_DRAVO_DATA = 7,
  TURN_OFF_RF_FIELD = 8,
  READ_PACS_DATA = 9,
  SCAN_PROCESS_MEDIA_CARDS = 10,
  CHANGE_BAUD_RATE = 11,
  SWITCH_AUTONOMOUS_MODE_OFF = 12,
  RESUME_AUTONOMOUS_MODE = 13,
  SELECT_DRAVO_CARD_ADV = 14,
  AUTHENTICATE_DRAVO_CARD_ADV = 15,
  CHANGE_BAUD_RATE_ADV = 16,
  SET_LED_COLOUR = 17,
  SET_LED_COLOUR_PATTERN = 18,
  ACTIVATE_BUZZER = 19,
  ACTIVATE_BUZZER_PATTERN = 20,
  SET_DETECTED_CARD_INFO = 21,
  BT_GET_VERSION = 22,
  BT_GET_STATUS = 23,
  BT_TRANSCEIVE = 24,
  BT_DEACTIVATE_MEDIA = 25,
  BT_GET_PROPERTIES = 26,
  BT_SET_CONFIURATION = 27,
  BT_INIT_WRITE = 28,
  BT_WRITE_DATA = 29,
  BT_FINALIZE_WRITE = 30,
  BT_INIT_BOOTLOAD = 31,
  BT_READ_DATA = 32,
  BT_CHECK_FOR_IMAGE = 33,
  BT_WRITE_DATA_REDUCED_CHECKS = 34,
  BT_GET_VERSION2 = 35,
  BT_ACTIVATE_ADMIN_MODE = 36,
  BT_DEACTIVATE_ADMIN_MODE = 37,
  BT_GET_ADMIN_MODE_OPERATION_REQUEST = 38,
  BT_RESET_NORDIC = 39,
  BT_ASSERT_LOG = 40,
  BT_SLEEP = 41,
  BT_SET_BLE_PING_MODE = 42,
  BT_GET_BLE_PING_MODE = 43,
  BT_WRITE_DATA_2 = 44,
  BT_SWITCH_TO_DTM = 45,
  BT_SET_LED_MODE = 46,
  BT_SET_LED_TABLE = 47,
  BT_SET_LED_REGISTER = 48,
  BT_GET_LED_REGISTER = 49,
  BT_GET_BRIDGE_VERSION = 50,
  BT_TEST_TOGGLE_WAKEUP = 51,
  BT_TEST_TOGGLE_POWER_CONTROL = 52,
  SAM_SEND_SNMP_MSG = 53,
  PERFORM_ANTICOLLISION = 54,
  APPLICATION_MANAGEMENT_REQUEST = 55,
  AUTHENTICATE_GDF_DRAVO_CARD = 56,
  GET_LAST_DIVERSIFIER = 57,
  REQUEST_CORE_FIRMWARE_VERSION = 58,
  AUTHENTICATE_DRAVO_CARD_ES_PROFILE = 59,
  GET_TAMPER_STATE_CORE = 60,
  SCAN_AND_PROCESS_MEDIA = 61,
  SAM_GET_SERIAL_NUMBER = 62,
  AUTHENTICATE_BIO_ADF_READ = 63,
  GET_BIO_CONTENT_DATA = 64,
  CREATE_BIO_ADF = 65,
  AUTHENTICATE_BIO_ADF_WRITE = 66,
  GET_ALGO_INFO = 67,
  RESET_CORE = 68,
  AUTHENTICATE_GDF_DRAVO_CARD_REF_OID = 69,
  REQUEST_SAM_SERIAL = 100,
  SAM_COMMAND_SECURE_CHANNEL_INIT_AUTH = 1000,
  SAM_COMMAND_SECURE_CHANNEL_CONTINUE_AUTH = 1001,
  CARD_API_LOAD_KEY_SECURE_CH = 1002,
  CARD_API_SECURE_CH_TERMINATE = 1003,
};

// Results of one exchange.
constexpr int CMD_OK = 0;
constexpr int CMD_FAIL_RESP = -1;      // no reply, or a reply that is not a success
constexpr int CMD_FAIL_LEN = -2;       // nothing could be framed: no template, or parameters out of bounds
constexpr int CMD_FAIL_SECURITY = -3;  // needs the secure session and none is active; nothing sent

constexpr size_t CMD_TARSEL_LEN = 2048;
// A command's body, then its reply frame as hex text (body from character 16).
extern std::string cmdTarsel;
extern std::string parmTarsel;
// Frame channel byte as two hex digits.
extern std::string channelNumber;
// Reply wait selector of the current command: 0, 1 or 2.
extern int useExtendedTime;

// Polls of 1 ms for each wait selector.
int replyPollsFor(int useExtendedTimeValue);

struct CommandBody {
  std::string body;
  int wait = 0;
};
// The body of `command` with `parameterData` laid in; false when the code has no
// template or a parameter is missing or beyond its bounds.
bool buildCommandBody(int command, const std::string& parameterData, CommandBody& out);

// Builds, exchanges and checks one command. `buf` receives the reply frame text.
int sendMessageReader(std::string& buf, size_t bufLen, int command, const std::string& parameterData);

bool isUseSecureChannelMessage(int command, const std::string& body);
bool inSecureSessionExemptionList(int command);
bool inDecryptExemptionList(int command);
// Encrypts the content of the body's first element in place; false when it cannot.
bool encryptReaderMessage(std::string& body);
using DecryptFn = int (*)(uint8_t* bytes, int length);
// Replaces a protected reply by its plaintext form; the new byte count, or -1.
int decryptReaderMessage(uint8_t* bytes, size_t count, size_t capacity, DecryptFn decrypt);
void handleSecureSessionErrorCode(const std::string& errorCode, const std::string& statusWord);

}  // namespace tarsel
