// Parameter records of the control panel's action requests: defaults, JSON parsing, and the
// OSDP data bytes of their commands (appended after the reader byte, or reader and LED number).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "osdp_bio_params.h"

struct json_object;

class Colour {
 public:
  Colour() = default;
  // A name of the table sets the code; any other leaves it.
  void parse(const std::string& name);
  // Throws std::runtime_error while no colour is set.
  int OsdpCode() const;

  static const std::map<std::string, int> _colours;
  int _code = -1;
};

enum LED_TEMP_CONTROL_CODE { LED_TEMP_NOP = 0, LED_TEMP_CLEAR = 1, LED_TEMP_SET = 2 };
enum LED_PERMANENT_CONTROL_CODE { LED_PERM_NOP = 0, LED_PERM_SET = 1 };

class LedParams {
 public:
  // 12 bytes; throws when a colour is unset, leaving `out` as it was.
  void pack(std::vector<uint8_t>* out) const;

  LED_TEMP_CONTROL_CODE temp_control_code = LED_TEMP_NOP;
  uint32_t temp_on_duration = 0;   // ms
  uint32_t temp_off_duration = 0;  // ms
  Colour temp_on_colour;
  Colour temp_off_colour;
  uint32_t temp_duration = 0;  // ms
  LED_PERMANENT_CONTROL_CODE perm_control_code = LED_PERM_NOP;
  uint32_t perm_on_duration = 0;   // ms
  uint32_t perm_off_duration = 0;  // ms
  Colour perm_on_colour;
  Colour perm_off_colour;
};

class BuzzerParams {
 public:
  // Needs "on_time", "off_time" and "count", or nothing is read.
  void parse(json_object* attributes);
  void pack(std::vector<uint8_t>* out) const;

  static const std::vector<std::string> toneCode;
  uint8_t tone = 0;
  uint16_t onDuration = 0;   // ms
  uint16_t offDuration = 0;  // ms
  uint8_t pulses = 0;
};

class TextParams {
 public:
  // Needs "seconds", "row", "col" and "string", or nothing is read. The command byte is the
  // OSDP text command: "command" as given, or "command_string" as 1 ("PERM") to 4 ("TEMP_WRAP").
  void parse(json_object* attributes);
  void pack(std::vector<uint8_t>* out) const;

  static const std::vector<std::string> textCode;
  uint8_t code = 3;
  uint32_t duration = 0;  // seconds
  uint8_t row = 0;
  uint8_t column = 0;
  std::string text;
};

class BioReadParams {
 public:
  // Needs "format", "quality" and "type"; an unknown type name throws std::out_of_range.
  void parse(json_object* attributes);
  void pack(std::vector<uint8_t>& out) const;

  BioType type;
  BioFormat format;
  uint32_t quality = 0;
};

class BioMatchParams {
 public:
  // Needs "type", "format", "quality" and "data"; each character of "data" is one byte.
  void parse(json_object* attributes);
  void pack(std::vector<uint8_t>& out) const;

  BioType type;
  BioFormat format;
  uint8_t quality = 0;
  std::vector<uint8_t> bio_data;
};

class MfgCommand {
 public:
  void pack(std::vector<uint8_t>* out) const;

  uint32_t vendor_code = 0;
  uint8_t command = 0;
  std::vector<uint8_t> data;
};
