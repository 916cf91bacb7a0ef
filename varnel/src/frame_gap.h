// How long the OSDP line may fall silent inside a frame before the frame is given up, in both
// roles. A sender writes a frame without pauses, so a silence of a few character times means
// the frame was broken off; waiting out a frame timer instead deafens the receiver for as long.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace frame_gap {

constexpr uint64_t CHARACTERS = 4;
constexpr uint64_t BITS_PER_CHARACTER = 10;  // start bit, 8 data bits, stop bit
// Bytes are read in bursts by a thread of the service and stamped when read, so a pause that
// the reading thread itself makes on a loaded machine looks like silence: never cut shorter.
constexpr std::chrono::milliseconds FLOOR{20};

inline std::chrono::microseconds forRate(uint32_t baud) {
  if (baud == 0) return FLOOR;
  const std::chrono::microseconds characters{CHARACTERS * BITS_PER_CHARACTER * 1000000u / baud};
  return std::max<std::chrono::microseconds>(characters, FLOOR);
}

}  // namespace frame_gap
