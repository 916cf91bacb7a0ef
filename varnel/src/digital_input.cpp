/*
 * Decodes one input's state and change bits from two packed bytes at construction; the other
 * methods only report the stored result.
 */
#include "digital_input.h"

#include <stdexcept>

#include "debug.h"

// Input n owns bits n and n + 4 of `state`. For REX, state 0x22 shifted right by 1 and masked with
// 0x11 gives 17, and mask 0x02 marks it changed.
DigitalInput::DigitalInput(INPUT_NAME input, uint8_t mask, uint8_t state)
    : dosMap{{OPEN_CIRCUIT, "Open Circuit"}, {DOOR_CLOSED, "Low R"}, {DOOR_OPEN, "High R"}, {CLOSED_CIRCUIT, "Closed Circuit"}},
      // The request-to-exit input knows only 0 and 1; the other two codes still need a text.
      rexMap{{0, "Inactive"}, {1, "Active"}, {DOOR_OPEN, "Undefined"}, {CLOSED_CIRCUIT, "Undefined"}},
      inputMap{{DOS, "DOS"}, {REX, "REX"}},
      inputNumber(input),
      code(static_cast<SENSOR_CODE>((state >> static_cast<int>(input)) & 0x11)),
      changed(((mask >> static_cast<int>(input)) & 0x01) != 0) {}

std::string DigitalInput::Name() const {
  auto it = inputMap.find(inputNumber);
  return it == inputMap.end() ? std::string() : it->second;
}

std::string DigitalInput::CodeString() const {
  // The 0x11 mask allows only 0, 1, 16 and 17, and both maps hold all four, so at() finds its key.
  if (inputNumber == DOS) return dosMap.at(code);
  if (inputNumber == REX) return rexMap.at(code);
  throw std::runtime_error("Invalid input");
}

void DigitalInput::print() const {
  debug::print("\n---Digital Input ---\n");
  debug::print("Input: %s\n", Name().c_str());
  debug::print("State: %s\n", CodeString().c_str());
  if (!changed) debug::print("Hasn't ");
  debug::print("changed\n");
  debug::print("------\n");
}
