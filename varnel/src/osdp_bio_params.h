// Names of the OSDP biometric types and formats.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class BioType {
 public:
  BioType();
  // Stores the code unchecked.
  explicit BioType(int code);
  // The named type; a name not in the table throws std::out_of_range.
  explicit BioType(const std::string& name);
  void parse(const std::string& name);
  // The type's name; "UNKNOWN" for a code outside the table.
  std::string toString() const;
  uint8_t toByte() const { return static_cast<uint8_t>(value & 0xFF); }

  int value = 0;
  std::map<std::string, int> bioTypesStringToVal;
  std::map<int, std::string> bioTypesValToString;
};

enum BIO_FORMAT { BIO_FORMAT_DEFAULT = 0, BIO_FORMAT_RAW = 1, BIO_FORMAT_ANSI = 2 };

class BioFormat {
 public:
  BioFormat();
  // The named format; a name not in the list gives 0 ("DEFAULT").
  explicit BioFormat(const std::string& name);
  void parse(const std::string& name);
  // The name of `value`; values above 2 are named "DEFAULT".
  std::string toString() const;
  // Stores `code` in `value`, then names it.
  std::string toString(uint8_t code);

  std::vector<std::string> bioFormat;
  uint8_t value = 0;
};
