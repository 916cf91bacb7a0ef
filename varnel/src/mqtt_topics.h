// Topic and message-name vocabulary of the OSDP service.
#pragma once

#include <string>

namespace Topics {

// inline gives the program one shared string per name, however many files include this header.
// Globals defined after the include, such as MqttPd::event_table, can copy these strings during
// start-up. The text is what travels over the broker, so changing it breaks peers that use the old
// text, even though everything here still compiles.
inline const std::string OSDP_EVENT_TOPIC = "varnel/event";
inline const std::string OSDP_RESPONSE_TOPIC = "varnel/response";
inline const std::string LPC_EVENT_TOPIC = "lpc/event";
// Distinct from INPUT_EVENT below, whose text has no LPC_ prefix; the two are not interchangeable.
inline const std::string LPC_INPUT_EVENT = "LPC_INPUT_STATUS";
inline const std::string LPC_PSU_EVENT = "LPC_PSU_STATUS";
inline const std::string INPUT_EVENT = "INPUT_STATUS";
// Easily confused with EVENT_OUTPUT further down, which holds a different text and is the one
// MqttPd listens for.
inline const std::string OUTPUT_EVENT = "OUTPUT_STATUS";
inline const std::string READER_TAMPER_EVENT = "READER_TAMPER";
// Unlike the later EVENT_ names, which hold their own identifier as text, this one holds the bare
// word.
inline const std::string EVENT_DISCOVERY = "DISCOVERY";
inline const std::string RAW_CARD_EVENT = "RAW_CARD";
inline const std::string CARD_EVENT = "CARD";
inline const std::string KEYPAD_EVENT = "KEYPAD";
inline const std::string SCAN_EVENT = "SCAN";
inline const std::string BIOMATCH_EVENT = "BIOMATCH";
inline const std::string BUSY_EVENT = "BUSY";
// For the poll, id and capabilities messages the text differs from the identifier, and the
// responses put the word RESPONSE last. Use the constants, since a literal typed from the
// identifier would not match.
inline const std::string REQUEST_POLL = "POLL_TERMINAL";
inline const std::string REQUEST_ID = "TERMINAL_ID";
inline const std::string REQUEST_CAPABILITIES = "TERMINAL_CAP";
inline const std::string RESPONSE_POLL = "POLL_RESPONSE";
inline const std::string RESPONSE_ID = "ID_RESPONSE";
inline const std::string RESPONSE_CAPABILITIES = "CAPABILITES_RESPONSE";
// Selects MqttPd::parse_card through the event table, which compares the whole text.
inline const std::string NOTIFICATION_PACS = "PACS_NOTIFICATION";

// Names that hold their own text.
inline const std::string REQUEST_VERSION = "REQUEST_VERSION";
inline const std::string RESPONSE_VERSION = "RESPONSE_VERSION";
inline const std::string REQUEST_SYSTEM_MODE = "REQUEST_SYSTEM_MODE";
inline const std::string RESPONSE_SYSTEM_MODE = "RESPONSE_SYSTEM_MODE";
// REQUEST_SECURE further down is a prefix of this text, so request names have to be compared
// whole, never by prefix or substring.
inline const std::string REQUEST_SECURE_MODE = "REQUEST_SECURE_MODE";
inline const std::string RESPONSE_SECURE_MODE = "RESPONSE_SECURE_MODE";
inline const std::string REQUEST_UART = "REQUEST_UART";
inline const std::string RESPONSE_UART = "RESPONSE_UART";
inline const std::string REQUEST_DISCOVERY = "REQUEST_DISCOVERY";
// The device table, blacklist and whitelist requests have no RESPONSE_ name of their own in this
// vocabulary.
inline const std::string REQUEST_DEVICE_TABLE = "REQUEST_DEVICE_TABLE";
inline const std::string REQUEST_BLACKLIST = "REQUEST_BLACKLIST";
inline const std::string REQUEST_WHITELIST = "REQUEST_WHITELIST";
inline const std::string RESPONSE_DISCOVERY = "RESPONSE_DISCOVERY";
inline const std::string REQUEST_MAX_ADDRESS = "REQUEST_MAX_ADDRESS";
inline const std::string RESPONSE_MAX_ADDRESS = "RESPONSE_MAX_ADDRESS";
inline const std::string READ_FAILED = "READ_FAILED";
inline const std::string TERMINAL_TAMPER = "TERMINAL_TAMPER";
inline const std::string POWER_FAIL = "POWER_FAIL";
// These four status requests pair with RESPONSE_ names of the same suffix, unlike the id and
// capabilities requests above with their irregular texts.
inline const std::string REQUEST_LSTAT = "REQUEST_LSTAT";
inline const std::string REQUEST_ISTAT = "REQUEST_ISTAT";
inline const std::string REQUEST_OSTAT = "REQUEST_OSTAT";
inline const std::string REQUEST_RSTAT = "REQUEST_RSTAT";
inline const std::string REQUEST_OUT = "REQUEST_OUT";
inline const std::string REQUEST_LED = "REQUEST_LED";
inline const std::string REQUEST_BUZZ = "REQUEST_BUZZ";
inline const std::string REQUEST_TEXT = "REQUEST_TEXT";
inline const std::string REQUEST_COMSET = "REQUEST_COMSET";
inline const std::string REQUEST_BIOREAD = "REQUEST_BIOREAD";
inline const std::string REQUEST_BIOMATCH = "REQUEST_BIOMATCH";
inline const std::string REQUEST_ABORT = "REQUEST_ABORT";
inline const std::string REQUEST_MAXREPLY = "REQUEST_MAXREPLY";
inline const std::string REQUEST_MFG = "REQUEST_MFG";
inline const std::string RESPONSE_LSTAT = "RESPONSE_LSTAT";
inline const std::string RESPONSE_ISTAT = "RESPONSE_ISTAT";
inline const std::string RESPONSE_OSTAT = "RESPONSE_OSTAT";
inline const std::string RESPONSE_RSTAT = "RESPONSE_RSTAT";
inline const std::string RESPONSE_OUT = "RESPONSE_OUT";
inline const std::string RESPONSE_LED = "RESPONSE_LED";
inline const std::string RESPONSE_BUZZ = "RESPONSE_BUZZ";
inline const std::string RESPONSE_TEXT = "RESPONSE_TEXT";
inline const std::string RESPONSE_COMSET = "RESPONSE_COMSET";
inline const std::string RESPONSE_BIOREAD = "RESPONSE_BIOREAD";
inline const std::string RESPONSE_BIOMATCH = "RESPONSE_BIOMATCH";
inline const std::string RESPONSE_ABORT = "RESPONSE_ABORT";
inline const std::string RESPONSE_MAXREPLY = "RESPONSE_MAXREPLY";
inline const std::string RESPONSE_MFG = "RESPONSE_MFG";
inline const std::string REQUEST_INSTALLATION_MODE = "REQUEST_INSTALLATION_MODE";
inline const std::string REQUEST_KEYSET = "REQUEST_KEYSET";
inline const std::string RESPONSE_INSTALLATION_MODE = "RESPONSE_INSTALLATION_MODE";
inline const std::string RESPONSE_KEYSET = "RESPONSE_KEYSET";
// A separate message from REQUEST_SECURE_MODE, despite the shared beginning.
inline const std::string REQUEST_SECURE = "REQUEST_SECURE";
inline const std::string RESPONSE_SECURE = "RESPONSE_SECURE";
inline const std::string REQUEST_PD_KEY = "REQUEST_PD_KEY";
inline const std::string RESPONSE_PD_KEY = "RESPONSE_PD_KEY";
inline const std::string REQUEST_LPC_RESET = "REQUEST_LPC_RESET";
inline const std::string RESPONSE_LPC_RESET = "RESPONSE_LPC_RESET";
inline const std::string REQUEST_LPC_FWVER = "REQUEST_LPC_FWVER";
inline const std::string RESPONSE_LPC_FWVER = "RESPONSE_LPC_FWVER";
// Inbound for the peripheral role: the event table routes it to MqttPd::parse_output, which reads
// the "output" attribute.
inline const std::string EVENT_OUTPUT = "EVENT_OUTPUT";
// Sent by MqttPd::publishTextRequest, with the display time already converted to milliseconds.
inline const std::string EVENT_TEXT = "EVENT_TEXT";
// Used in both directions by MqttPd: publishKeysetRequest sends it when the control panel sets a
// key, and the event table routes an incoming one to parse_keyset. A change to its attributes has
// to suit both.
inline const std::string EVENT_KEYSET = "EVENT_KEYSET";
// Sent by MqttPd::publishComsetRequest with the address and the baud rate as plain numbers.
inline const std::string EVENT_COMSET = "EVENT_COMSET";
inline const std::string EVENT_BIOREAD = "EVENT_BIOREAD";

// Other topics of the local broker the service uses.
inline const std::string OSDP_REQUEST_TOPIC = "varnel/request";
inline const std::string SERVER_EVENT_TOPIC = "dovane/event";
// The matching "gpio/request" topic is not in this vocabulary; mqtt_pd.cpp defines it for itself.
inline const std::string GPIO_EVENT_TOPIC = "gpio/event";
inline const std::string CONFIGURATION_CHANGED = "CONFIGURATION_CHANGED";

}  // namespace Topics
