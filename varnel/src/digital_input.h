// One coprocessor input's state as read from one digital-input transaction.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class DigitalInput {
 public:
  enum INPUT_NAME { DOS = 0, REX = 1, LAST = 2 };
  enum SENSOR_CODE { OPEN_CIRCUIT = 0, DOOR_CLOSED = 1, DOOR_OPEN = 16, CLOSED_CIRCUIT = 17 };

  // Input n changed when bit n of the change mask is set; its code is bits 0 and 4 of the
  // state byte shifted right by n.
  DigitalInput(INPUT_NAME input, uint8_t mask, uint8_t state);

  bool getChanged() const { return changed; }
  int getNumber() const { return static_cast<int>(inputNumber) + 1; }  // 1 DOS, 2 REX
  int getCode() const { return static_cast<int>(code); }
  std::string Name() const;
  // Throws std::runtime_error "Invalid input" for an input other than DOS and REX.
  std::string CodeString() const;
  void print() const;

 private:
  std::map<int, std::string> dosMap;
  std::map<int, std::string> rexMap;
  std::map<int, std::string> inputMap;
  INPUT_NAME inputNumber;
  SENSOR_CODE code;
  bool changed;
};
