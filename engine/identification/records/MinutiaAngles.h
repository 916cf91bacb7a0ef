// The angle units that meet in the standard records and the 1:N engine, kept apart as types so
// that a value changes unit only through one of the conversions below.
#pragma once

#include <cstdint>

namespace records {

// ANSI/INCITS 378 angle byte: 2-degree steps, 0 .. 179.
struct AnsiAngle {
  uint8_t value;
};

// ISO/IEC 19794-2 angle byte: 256 steps a turn.
struct IsoAngle {
  uint8_t value;
};

// The 1:N engine's signed units: 256 a turn, -128 .. 127.
struct PairAngle {
  int8_t value;
};

// Degrees as a MinutiaeList item holds them (twice the ANSI byte).
struct Degrees {
  int32_t value;
};

inline IsoAngle ToIso(AnsiAngle a) {
  return IsoAngle{static_cast<uint8_t>(((uint32_t(a.value) * 512 + 180) / 360) % 256)};
}

inline AnsiAngle ToAnsi(IsoAngle i) {
  return AnsiAngle{static_cast<uint8_t>(((uint32_t(i.value) * 180 + 128) / 256) % 180)};
}

inline Degrees ToDegrees(AnsiAngle a) { return Degrees{2 * int32_t(a.value)}; }

}  // namespace records
