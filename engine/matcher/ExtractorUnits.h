// The extractor's three angle units, each its own type so that one is never taken for
// another: doubled angles in 1024ths of a turn (what the gradient sums give), ridge
// orientation bytes (256 steps a half turn) and Gabor orientation classes (11.25 degrees,
// 16 a half turn; classes above 8 use a mirrored filter). The ridge direction a doubled angle
// stands for is a TurnAngle of the minutia units.
#pragma once

#include <cstdint>

#include "engine/matcher/MinutiaUnits.h"

struct DoubledAngle {  // 1024 steps a turn of the doubled direction
  int32_t steps;
};
struct OrientationByte {  // 256 steps a half turn, 0 along +x, 128 along +y
  uint8_t steps;
};
struct GaborClass {  // 0..15
  int32_t index;
};

// (a mod 1024) >> 2, truncated as every orientation map was made.
inline OrientationByte toOrientationByte(DoubledAngle a) {
  return OrientationByte{static_cast<uint8_t>((a.steps & 1023) >> 2)};
}
inline DoubledAngle toDoubledAngle(OrientationByte o) { return DoubledAngle{o.steps * 4}; }
// Half the doubled angle, truncated: a ridge direction in 1024 steps a turn, 0 .. 511 (a ridge
// has no sense, so half a turn holds them all).
inline TurnAngle ridgeDirection(DoubledAngle a) { return TurnAngle{(a.steps & 1023) >> 1}; }
inline GaborClass toGaborClass(OrientationByte o) {
  return GaborClass{((o.steps + 8) >> 4) & 15};
}
// Between two orientations, the smaller way round a half turn: 0 .. 128.
constexpr int angleDistance(OrientationByte a, OrientationByte b) {
  return shorterWayRound<256>(uint32_t{a.steps} - uint32_t{b.steps});
}
