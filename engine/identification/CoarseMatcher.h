// A small minutiae matcher of its own that scores ANSI/INCITS 378 records directly, with no
// image data: one rigid hypothesis per promising minutia pair, the best coincidence count kept.
// The own back end ranks galleries with it in two passes; verification scores pairs with it.
// Records come by bare pointer: each is read only within its stated length, and a record whose
// counts do not fit that length is refused like one without the magic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/matcher/MinutiaUnits.h"

namespace MIN_NAMESPACE {

// Directions are the template's (MinutiaAngle, read from the record's AnsiAngle), lookups and
// transformations TurnAngle; the angle tolerance is in degrees.
using ::TurnAngle;

// The table of the angle lookup: 243 entries of asin(sqrt((k + 14.5) / 512)) and 226 of
// asin(sqrt((m + 0.5) / 8192)), in 1024ths of a turn.
extern const int16_t NumericalConstants_precalculateAngle[469];

// Direction of (x, y) in 1024 steps; (0, 0) gives 0 and the +x axis gives 1.
TurnAngle lookupAngle(int32_t x, int32_t y);
// Q10 cosine and sine of an angle, from the engine's one cos/sin table.
void lookupCosSin(TurnAngle angle, int32_t& cosine, int32_t& sine);
// Nearest integer to the square root, bit by bit; negative values give 0.
int32_t iSqrt(int32_t value);

class SimpleTransformation {
 public:
  SimpleTransformation() {}
  ~SimpleTransformation() {}
  // Rotates about (x0, y0) by the angle, then carries that point onto (x1, y1).
  void setTransformationParameters(TurnAngle angle, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  void getCoordinates(int32_t x, int32_t y, int32_t& X, int32_t& Y) const;
  // The same in 1/1024 pixel, before rounding.
  void getPreciseCoordinates(int32_t x, int32_t y, int32_t& X, int32_t& Y) const;

 private:
  int32_t cosine;
  int32_t sine;
  int32_t offsetX;
  int32_t offsetY;
};

struct Minutia {
  uint8_t direction;  // 256 steps a turn
  uint8_t type;       // 0..3
  int16_t x;
  int16_t y;
};

// The first finger view of one record, with a nearest-neighbour feature vector per minutia.
class MinutiaeList {
 public:
  // Reads at most limit bytes, and never past the record's stated length.
  explicit MinutiaeList(const unsigned char* record, uint64_t limit = UINT32_MAX);
  // False when the record has no magic or its counts do not fit its stated length.
  bool valid() const { return m_valid; }
  uint32_t size() const { return m_count; }
  const Minutia& minutia(uint32_t i) const { return m_minutiae[i]; }
  const uint8_t* feature(uint32_t i) const { return &m_features[3 * size_t(i)]; }

  // Raw score of this list against another: tolerance in direction units, P hypotheses, R
  // rotation steps either side (a range above 64 scores as 64, which already tries every
  // rotation).
  int32_t matchMinutiae(const MinutiaeList& other, int32_t tolerance, int32_t pairCount,
                        uint32_t rotationRange) const;
  static int32_t vectorDiff(const uint8_t* f, const uint8_t* g);

 private:
  void buildFeatures();

  bool m_valid = false;
  uint32_t m_count = 0;
  std::vector<uint8_t> m_features;
  std::vector<Minutia> m_minutiae;
};

// True when the record begins "FMR" and a zero.
bool hasMagic(const unsigned char* record);
// The record's stated length: bytes 8-9, or 10-13 when those are 0 (big-endian).
uint32_t statedLength(const unsigned char* record);

}  // namespace MIN_NAMESPACE

// Scores every list against the probe and returns the best keep, highest first (equal scores
// put the higher position first). Returns 0; 3, nothing written, for a rotation range above
// CoarseMatcher::kMaxRotationRange.
int32_t MinMatch(const MIN_NAMESPACE::MinutiaeList& probe, const MIN_NAMESPACE::MinutiaeList* const* lists,
                 uint32_t n, uint32_t keep, uint32_t angleTolerance, uint32_t pairCount, uint32_t rotationRange,
                 int32_t* scores, uint32_t* positions);

class CoarseMatcher {
 public:
  static constexpr uint32_t nTemplateBits = 14;
  static constexpr uint32_t nMaxTemplates = 16384;
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kBadArgument = 3;
  static constexpr uint32_t kMaxPairs = 100;
  // Rotation offsets go in steps of 2 of the 256 a turn: 64 either side reach every rotation,
  // and a larger range only repeats them. The operations refuse one above it with 3.
  static constexpr uint32_t kMaxRotationRange = 64;

  CoarseMatcher() = default;
  // The pair list holds 100 hypotheses: a larger pair count is kept at 100. The rotation range
  // is stored as given and checked by each operation.
  bool SetParameters(uint32_t angleTolerance, uint32_t pairCount, uint32_t rotationRange);
  uint32_t AngleTolerance() const { return m_angleTolerance; }
  uint32_t PairCount() const { return m_pairCount; }
  uint32_t RotationRange() const { return m_rotationRange; }

  int32_t MatchWithANSI378(const unsigned char* a, const unsigned char* b, int32_t& score) const;
  int32_t MatchWithGallery(const unsigned char* probe, const unsigned char* const* templates, uint32_t n,
                           uint32_t& count, int32_t* scores, uint32_t* positions) const;
  int32_t GetFinalMatchFromGallery(const unsigned char* probe, const unsigned char* const* templates, uint32_t n,
                                   uint32_t keepPercent, uint32_t& count, int32_t* scores,
                                   uint32_t* positions) const;
  int32_t GetFinalMatchFromGalleryInternal(const unsigned char* probe, const unsigned char* const* templates,
                                           uint32_t n, uint32_t keepPercent, int32_t* allScores,
                                           uint32_t* allPositions, uint32_t& count, int32_t* scores,
                                           uint32_t* positions) const;

  // The slot size every gallery record (and both records of a pair) must fit; the database
  // stores 512 bytes a slot. The gallery forms trust the probe to hold its stated length.
  void SetRecordLimit(uint64_t limit) { m_recordLimit = limit; }

 private:
  uint32_t m_angleTolerance = 180;
  uint32_t m_pairCount = 100;
  uint32_t m_rotationRange = 1;
  uint64_t m_recordLimit = UINT32_MAX;
};
