// The angle units of minutiae, for the matcher, the standard records and the 1:N engine alike,
// each its own type so that one is never taken for another, and the conversions between them.
// The template's directions (256 steps a turn) and the 1024-step angles of ridges, lookups and
// transformations turn one way; the standard records (ANSI/INCITS 378 in 2-degree steps,
// ISO/IEC 19794-2 in 256 or 64 steps) and the 1:N engine turn the other.
// Header only: the pair features and the L1N template use it without linking matcher code.
#pragma once

#include <cstdint>

struct MinutiaAngle {  // the template's direction (of a minutia or a ridge step), and a rotation
                      // between two: 256 steps a turn
  uint8_t steps;
};
struct TurnAngle {  // 1024 steps a turn
  int32_t steps;
};
struct AnsiAngle {  // 2-degree steps, 0..179 (a record may hold any byte), opposite sense
  uint8_t units;
};
struct IsoAngle {  // 256 steps a turn, opposite sense; the interface's minutiae and critical points too
  uint8_t units;
};
struct IsoCompactAngle {  // 64 steps a turn, opposite sense, 6 bits
  uint8_t units;
};
struct PairAngle {  // the 1:N engine's: 256 steps a turn as a signed byte, opposite sense
  int8_t units;
};
struct CoarseAngle {  // 64 steps a turn, the template's sense: the fast search's feature-map axes
                      // and the single turns of ridge blocks
  uint8_t steps;
};
struct Degrees {  // whole degrees: tolerances and limits, or a record's angle doubled
  int64_t value;
};

// ANSI to ISO: round(2 a x 256 / 360), modulo 256 (a byte above 179 wraps on). The exact value
// a x 64 / 45 is never half-way between two steps (that would need 128 a = 45 x an odd number),
// so how halves round never matters here.
constexpr IsoAngle isoFromAnsi(AnsiAngle a) {
  return IsoAngle{static_cast<uint8_t>((uint32_t(a.units) * 256 + 90) / 180)};
}
// ISO to ANSI: i x 45 / 64 to the nearest; at the halves (i = 32, 96, 160, 224) the minutiae
// blocks of templates round down and the record converter rounds up.
enum class Halves { Down, Up };
constexpr AnsiAngle ansiFromIso(IsoAngle i, Halves halves) {
  const uint32_t half = halves == Halves::Up ? 128 : 127;
  return AnsiAngle{static_cast<uint8_t>((uint32_t(i.units) * 180 + half) >> 8)};
}
constexpr Degrees toDegrees(AnsiAngle a) { return Degrees{2 * int64_t(a.units)}; }

// The template's sense and the records'.
constexpr IsoAngle toIsoAngle(MinutiaAngle a) { return IsoAngle{static_cast<uint8_t>(-a.steps)}; }
constexpr MinutiaAngle fromIsoAngle(IsoAngle b) { return MinutiaAngle{static_cast<uint8_t>(-b.units)}; }
// ((256 - a) x 180 + 127) >> 8, which is 0 for a = 0.
constexpr AnsiAngle toAnsiAngle(MinutiaAngle a) { return ansiFromIso(toIsoAngle(a), Halves::Down); }
constexpr MinutiaAngle fromAnsiAngle(AnsiAngle b) { return fromIsoAngle(isoFromAnsi(b)); }
// (((-a) mod 256 + 1) >> 2) & 63.
constexpr IsoCompactAngle toIsoCompactAngle(MinutiaAngle a) {
  return IsoCompactAngle{static_cast<uint8_t>(((toIsoAngle(a).units + 1) >> 2) & 63)};
}
// (-4 b) modulo 256.
constexpr MinutiaAngle fromIsoCompactAngle(IsoCompactAngle b) {
  return fromIsoAngle(IsoAngle{static_cast<uint8_t>(4 * (b.units & 63))});
}

// A direction, or a rotation by a direction difference, in 1024 steps; and the inverse rotation.
constexpr TurnAngle toTurnAngle(MinutiaAngle a) { return TurnAngle{a.steps * 4}; }
// The inverse rotation within one turn, (-a) mod 1024, for any a.
constexpr TurnAngle inverseTurnAngle(TurnAngle a) {
  return TurnAngle{static_cast<int32_t>((-int64_t{a.steps}) & 1023)};
}
constexpr TurnAngle inverseTurnAngle(MinutiaAngle a) { return inverseTurnAngle(toTurnAngle(a)); }

// A 1024-step angle as 256 steps a turn, modulo a turn. Where the two dropped bits go is fixed
// at each use, since stored templates and records hold the result: Nearest is (a + 2) >> 2
// (a half goes up), Floor is a >> 2 (towards minus infinity). Any a, negative too, without
// overflow.
enum class QuarterSteps { Nearest, Floor };
constexpr MinutiaAngle quarterSteps(int64_t a, QuarterSteps rounding) {
  const int64_t up = rounding == QuarterSteps::Nearest && (a & 3) >= 2 ? 1 : 0;
  return MinutiaAngle{static_cast<uint8_t>((a >> 2) + up)};
}
constexpr MinutiaAngle toMinutiaAngle(TurnAngle a, QuarterSteps rounding) { return quarterSteps(a.steps, rounding); }
// A direction in 1024 steps seen from a minutia pointing `own`, as 256 steps: the
// neighbour directions of feature vectors.
constexpr MinutiaAngle relativeDirection(TurnAngle toward, MinutiaAngle own, QuarterSteps rounding) {
  return quarterSteps(int64_t{toward.steps} - toTurnAngle(own).steps, rounding);
}

// 256 steps as 64, modulo a turn, the two dropped bits going as above: Nearest is
// ((a + 2) >> 2) & 63, Floor is a >> 2. quartersDropped gives the bits Floor drops (0..3).
constexpr CoarseAngle toCoarseAngle(MinutiaAngle a, QuarterSteps rounding) {
  return CoarseAngle{static_cast<uint8_t>(quarterSteps(a.steps, rounding).steps & 63)};
}
constexpr int quartersDropped(MinutiaAngle a) { return a.steps & 3; }
// 64 steps as 1024, modulo a turn.
constexpr TurnAngle toTurnAngle(CoarseAngle a) { return TurnAngle{(a.steps & 63) * 16}; }

// The smaller way round between two angles of a unit of Turn steps a turn (a power of two):
// the difference d modulo a turn, then min(d, Turn - d), 0 .. Turn / 2. The difference is
// formed unsigned, so no steps overflow; no branch, for the matchers' inner loops.
template <int Turn>
constexpr int shorterWayRound(uint32_t difference) {
  static_assert(Turn > 0 && (Turn & (Turn - 1)) == 0, "a turn of a power of two steps");
  const int d = static_cast<int>(difference & uint32_t{Turn - 1});
  return d < Turn - d ? d : Turn - d;
}
// How far apart two directions lie, 0 .. 128; and how far a rotation turns, either way.
constexpr int angleDistance(MinutiaAngle a, MinutiaAngle b) {
  return shorterWayRound<256>(uint32_t{a.steps} - uint32_t{b.steps});
}
constexpr int rotationMagnitude(MinutiaAngle r) { return shorterWayRound<256>(r.steps); }
// 0 .. 512, for any steps.
constexpr int angleDistance(TurnAngle a, TurnAngle b) {
  return shorterWayRound<1024>(static_cast<uint32_t>(a.steps) - static_cast<uint32_t>(b.steps));
}
// 0 .. 32, modulo a turn like toTurnAngle.
constexpr int angleDistance(CoarseAngle a, CoarseAngle b) {
  return shorterWayRound<64>(uint32_t{a.steps} - uint32_t{b.steps});
}

// Whole degrees as 256 steps a turn, d x 32 / 45, held to 32 bits. Tolerances and limits
// truncate towards zero (180 degrees are 128 steps, 1 degree is 0); directions take the
// nearest step. d x 64 / 45 is never an odd integer, so no degree lies half-way and how
// halves round never matters.
enum class DegreeSteps { TowardZero, Nearest };
constexpr int32_t stepsFromDegrees(Degrees d, DegreeSteps rounding) {
  const int64_t rest = d.value % 45 * 32;  // -1408 .. 1408, the sign of d
  const int64_t part = rounding == DegreeSteps::TowardZero ? rest / 45
                       : rest >= 0                         ? (2 * rest + 45) / 90
                                                           : -((45 - 2 * rest) / 90);
  const int64_t steps = d.value / 45 * 32 + part;
  return steps > INT32_MAX ? INT32_MAX : steps < INT32_MIN ? INT32_MIN : int32_t(steps);
}
// A caller's rotation limit in degrees as steps, for record match and record search and the
// other matching calls alike: truncated towards zero, every int without overflow (at most
// 1,527,099,482 steps). 180 degrees and more allow every rotation; -1 to 1 degree no rotation
// (0 steps); -2 degrees and below give a negative limit, which not even no rotation meets, so
// nothing is paired and the score is 0.
constexpr int32_t rotationLimitFromDegrees(int degrees) {
  return stepsFromDegrees(Degrees{degrees}, DegreeSteps::TowardZero);
}
// A direction of the 1:N engine as whole degrees, its byte read unsigned (0 .. 255 steps),
// truncated: u x 45 / 32, 0 .. 358.
constexpr Degrees truncatedDegrees(PairAngle a) { return Degrees{int64_t{static_cast<uint8_t>(a.units)} * 45 / 32}; }
// Degrees as a direction of the 1:N engine: whole turns first taken into -180 .. 179, then the
// nearest step (-180 is -128, 179 is 127).
constexpr PairAngle pairAngleFromDegrees(Degrees d) {
  int64_t v = d.value % 360;  // -359 .. 359
  if (v >= 180) v -= 360;
  if (v < -180) v += 360;
  return PairAngle{static_cast<int8_t>(stepsFromDegrees(Degrees{v}, DegreeSteps::Nearest))};
}

// The extractor numbers types 0 for a ridge ending and 1 for a bifurcation; the template
// keeps one bit, set for an ending. These two are the only crossing between them.
inline bool endingFlagFromExtractorType(int type) { return type == 0; }
inline int extractorTypeFromEndingBit(int bit) { return bit ? 0 : 1; }
