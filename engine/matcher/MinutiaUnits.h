// Units of the template's minutiae that other forms read differently, each its own type so
// that one is never taken for another: directions in 256 steps a turn (the template),
// 1024 steps a turn (ridges, lookups, transformations), the ANSI/INCITS 378 angle in
// 2-degree steps and the ISO/IEC 19794-2 angles (256 or 64 steps), both turning the other
// way. Conversions exist only where the standard minutiae blocks need them.
#pragma once

#include <cstdint>

struct MinutiaAngle {  // 256 steps a turn
  uint8_t steps;
};
struct TurnAngle {  // 1024 steps a turn
  int32_t steps;
};
struct AnsiAngle {  // 2-degree steps, 0..179, opposite sense
  uint8_t units;
};
struct IsoAngle {  // 256 steps a turn, opposite sense
  uint8_t units;
};
struct IsoCompactAngle {  // 64 steps a turn, opposite sense, 6 bits
  uint8_t units;
};

// ((256 - a) * 180 + 127) >> 8; 180 wraps to 0.
AnsiAngle toAnsiAngle(MinutiaAngle a);
// (-((b * 256 + 89) / 180)) modulo 256.
MinutiaAngle fromAnsiAngle(AnsiAngle b);
IsoAngle toIsoAngle(MinutiaAngle a);
MinutiaAngle fromIsoAngle(IsoAngle b);
// (((-a) mod 256 + 1) >> 2) & 63.
IsoCompactAngle toIsoCompactAngle(MinutiaAngle a);
// (-4 * b) modulo 256.
MinutiaAngle fromIsoCompactAngle(IsoCompactAngle b);
// The same direction in 1024 steps.
inline TurnAngle toTurnAngle(MinutiaAngle a) { return TurnAngle{a.steps * 4}; }

// The extractor numbers types 0 for a ridge ending and 1 for a bifurcation; the template
// keeps one bit, set for an ending. These two are the only crossing between them.
inline bool endingFlagFromExtractorType(int type) { return type == 0; }
inline int extractorTypeFromEndingBit(int bit) { return bit ? 0 : 1; }
