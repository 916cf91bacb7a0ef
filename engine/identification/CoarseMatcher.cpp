/*
 * Scores minutiae records against each other and ranks a gallery of them, using integer
 * arithmetic. A record is parsed into a MinutiaeList, which gives each minutia a small vector
 * describing its nearest neighbour; matchMinutiae uses similar vectors to guess alignments and
 * keeps the best total. MinMatch turns those totals into a ranking, and the CoarseMatcher methods
 * check arguments, build the lists and run one or two passes. Lists must be valid before they are
 * matched, and the limits on minutiae and gallery size matter because indices are packed into
 * integers beside other values.
 */
#include "engine/identification/CoarseMatcher.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "engine/matcher/NumericalConstants.h"
#include "engine/runtime/ByteReader.h"

namespace MIN_NAMESPACE {

// Read only through lookupAngle, in units of 1024 to the turn. Indices 0 to 242 serve the coarse
// scale and 243 to 468 the finer scale for small angles, so the two parts must keep their places
// and lengths.
const int16_t NumericalConstants_precalculateAngle[469] = {
    28, 29, 29, 30, 31, 32, 33, 34, 34, 35, 36, 37, 37, 38, 39, 40,
    40, 41, 42, 42, 43, 43, 44, 45, 45, 46, 46, 47, 48, 48, 49, 49,
    50, 50, 51, 52, 52, 53, 53, 54, 54, 55, 55, 56, 56, 57, 57, 58,
    58, 59, 59, 60, 60, 61, 61, 62, 62, 62, 63, 63, 64, 64, 65, 65,
    66, 66, 66, 67, 67, 68, 68, 69, 69, 69, 70, 70, 71, 71, 72, 72,
    72, 73, 73, 74, 74, 74, 75, 75, 76, 76, 76, 77, 77, 78, 78, 78,
    79, 79, 80, 80, 80, 81, 81, 81, 82, 82, 83, 83, 83, 84, 84, 84,
    85, 85, 86, 86, 86, 87, 87, 87, 88, 88, 88, 89, 89, 90, 90, 90,
    91, 91, 91, 92, 92, 92, 93, 93, 93, 94, 94, 94, 95, 95, 95, 96,
    96, 97, 97, 97, 98, 98, 98, 99, 99, 99, 100, 100, 100, 101, 101, 101,
    102, 102, 102, 103, 103, 103, 104, 104, 104, 105, 105, 105, 106, 106, 106, 107,
    107, 107, 108, 108, 108, 109, 109, 109, 110, 110, 110, 111, 111, 111, 111, 112,
    112, 112, 113, 113, 113, 114, 114, 114, 115, 115, 115, 116, 116, 116, 117, 117,
    117, 118, 118, 118, 119, 119, 119, 120, 120, 120, 121, 121, 121, 121, 122, 122,
    122, 123, 123, 123, 124, 124, 124, 125, 125, 125, 126, 126, 126, 127, 127, 127,
    128, 128, 128, 1, 2, 3, 3, 4, 4, 5, 5, 5, 6, 6, 6, 6,
    7, 7, 7, 7, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 10,
    10, 10, 10, 10, 10, 11, 11, 11, 11, 11, 11, 11, 12, 12, 12, 12,
    12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 14, 14, 14, 14, 14,
    14, 14, 14, 14, 15, 15, 15, 15, 15, 15, 15, 15, 15, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 17, 17, 17, 17,
    17, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 19, 19, 19, 19,
    19, 19, 19, 19, 19, 19, 19, 19, 20, 20, 20, 20, 20, 20, 20, 20,
    20, 20, 20, 20, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21,
    22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 23, 23,
    23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 24, 24, 24, 24,
    24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25,
    25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 26, 26, 26, 26, 26, 26,
    26, 26, 26, 26, 26, 26, 26, 26, 26, 27, 27, 27, 27, 27, 27, 27,
    27, 27, 27, 27, 27,
};

// Folds the vector into the first eighth of a turn, looks up the angle from the squared sine, then
// unfolds it by the swap and the signs. For (256, 256) the index is 256 - 14 = 242, giving 128, an
// eighth of 1024; (-256, 256) gives 512 - 128 = 384.
TurnAngle lookupAngle(int32_t x, int32_t y) {
  if (x == 0 && y == 0) return TurnAngle{0};
  const int64_t ax = std::llabs(int64_t(x)), ay = std::llabs(int64_t(y));
  const bool steep = ay > ax;
  int64_t hi = std::max(ax, ay), lo = std::min(ax, ay);
  while (hi > 2047) {
    hi >>= 1;
    lo >>= 1;
  }
  // lo² / (lo² + hi²) is the squared sine, at most one half, so the index ends at 242. A negative
  // index means a squared sine below 14/512, an angle under about 9.5 degrees.
  int64_t k = lo * lo * 512 / (lo * lo + hi * hi) - 14;
  if (k < 0) {
    // Small angles take the finer half of the table.
    lo = std::min(ax, ay);
    // Starts again from the unshifted lengths, since the first scaling may have dropped the low
    // bits of a short side.
    hi = std::max(ax, ay);
    while (lo > 511) {
      lo >>= 1;
      hi >>= 1;
    }
    while (hi > 32767) {
      lo >>= 1;
      hi >>= 1;
    }
    // Sixteen times finer than the first scale. A squared sine near 14/512 lands near 243 + 224 =
    // 467, and the clamp below keeps the index inside the table.
    k = lo * lo * 8192 / (lo * lo + hi * hi) + 243;
  }
  k = std::min<int64_t>(k, 468);
  int32_t t = NumericalConstants_precalculateAngle[k];
  if (steep) t = 256 - t;
  if (x >= 0 && y >= 0) return TurnAngle{t};
  if (x < 0 && y >= 0) return TurnAngle{512 - t};
  if (x < 0) return TurnAngle{512 + t};
  return TurnAngle{t == 0 ? 0 : 1024 - t};
}

// The results are fixed point with 1024 standing for 1.0, which the offsets and the shift by 10 in
// SimpleTransformation depend on.
void lookupCosSin(TurnAngle angle, int32_t& cosine, int32_t& sine) {
  int c = 0, s = 0;
  ::lookupCosSin(angle.steps, c, s);
  cosine = c;
  sine = s;
}

// Finds the root bit by bit, leaving the remainder in op, and rounds to nearest. For 7 the root is
// 2 with remainder 3, more than 2, so the result is 3; for 6 the remainder is 2 and the result
// stays 2.
int32_t iSqrt(int32_t value) {
  if (value <= 0) return 0;
  uint32_t op = uint32_t(value), res = 0, one = 1u << 30;
  while (one > op) one >>= 2;
  while (one != 0) {
    if (op >= res + one) {
      op -= res + one;
      res = (res >> 1) + one;
    } else {
      res >>= 1;
    }
    one >>= 2;
  }
  if (op > res) ++res;
  return int32_t(res);
}

// Chooses the offsets so that (x0, y0), once rotated, lands exactly on (x1, y1). Sums are formed
// unsigned so that they wrap instead of overflowing a signed type.
void SimpleTransformation::setTransformationParameters(TurnAngle angle, int32_t x0, int32_t y0, int32_t x1,
                                                       int32_t y1) {
  lookupCosSin(angle, cosine, sine);
  offsetX = int32_t(uint32_t(x1) * 1024u - uint32_t(x0 * cosine) + uint32_t(y0 * sine));
  offsetY = int32_t(uint32_t(y1) * 1024u - uint32_t(x0 * sine) - uint32_t(y0 * cosine));
}

// Gives positions in 1/1024 pixel. The signs must match those used for the offsets, or the anchor
// point would no longer map onto its partner.
void SimpleTransformation::getPreciseCoordinates(int32_t x, int32_t y, int32_t& X, int32_t& Y) const {
  X = int32_t(uint32_t(x * cosine) - uint32_t(y * sine) + uint32_t(offsetX));
  Y = int32_t(uint32_t(x * sine) + uint32_t(y * cosine) + uint32_t(offsetY));
}

void SimpleTransformation::getCoordinates(int32_t x, int32_t y, int32_t& X, int32_t& Y) const {
  getPreciseCoordinates(x, y, X, Y);
  // Adding half a unit before the shift rounds to the nearest pixel: 1535 becomes 1 and 1536
  // becomes 2.
  X = int32_t(uint32_t(X) + 512u) >> 10;
  Y = int32_t(uint32_t(Y) + 512u) >> 10;
}

// The tests run left to right and stop at the first mismatch, so null is answered before any byte
// is read.
bool hasMagic(const unsigned char* r) { return r != nullptr && r[0] == 'F' && r[1] == 'M' && r[2] == 'R' && r[3] == 0; }

MinutiaeList::MinutiaeList(const unsigned char* record, uint64_t limit) {
  // The header fields are read inside the limit; a record that states more is no list.
  QN::ByteReader in(record, limit > SIZE_MAX ? SIZE_MAX : size_t(limit));
  const unsigned char* magic = in.SpanAt(0, 4);
  if (magic == nullptr || !hasMagic(magic)) return;
  // A zero 16-bit length marks the long form, whose 32-bit length follows at byte 10 and moves the
  // minutiae count from byte 29 to byte 33.
  const uint32_t shortLength = in.Be16At(8);
  const bool longForm = shortLength == 0;
  const uint64_t stated = longForm ? in.Be32At(10) : shortLength;
  if (!in.Ok()) return;
  const uint64_t length = std::min<uint64_t>(stated, limit);
  const uint64_t at = longForm ? 33 : 29;
  if (length <= at || stated > limit) return;
  const uint32_t n = in.U8At(size_t(at));
  // Six bytes per minutia must fit behind the count: 40 minutiae in the short form need 29 + 1 +
  // 240 = 270 bytes. The count is one byte, so a list holds at most 255, which the pair code in
  // matchMinutiae relies on.
  if (at + 1 + 6 * uint64_t(n) > length) return;
  m_count = n;
  m_minutiae.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned char* p = record + at + 1 + 6 * i;
    Minutia& m = m_minutiae[i];
    // The top two bits are the type and the other 14 the position: bytes 0x41 0x2C give type 1 and
    // x = 300.
    m.type = p[0] >> 6;
    m.x = int16_t((p[0] & 0x3F) << 8 | p[1]);
    m.y = int16_t((p[2] & 0x3F) << 8 | p[3]);
    m.direction = fromAnsiAngle(AnsiAngle{p[4]}).steps;
  }
  // Needs the complete list, since a neighbour may come later in the record. The list becomes
  // valid only after this step; each earlier return skips it.
  buildFeatures();
  m_valid = true;
}

// Describes each minutia by the distance to its nearest neighbour, the direction of the line
// between them relative to its own, and the difference of the two directions. None of these
// depends on how the print is shifted or turned, so they can be compared before any alignment is
// known.
void MinutiaeList::buildFeatures() {
  m_features.assign(3 * size_t(m_count), 0);
  for (uint32_t i = 0; i < m_count; ++i) {
    const Minutia& a = m_minutiae[i];
    int32_t best = 1 << 24;
    int32_t nearest = -1;
    for (uint32_t j = 0; j < m_count; ++j) {
      const int32_t dx = a.x - m_minutiae[j].x, dy = a.y - m_minutiae[j].y;
      const int32_t d2 = dx * dx + dy * dy;
      // A zero distance rules out the minutia itself and others at the same position. The strict
      // comparison keeps the lowest index among equally near neighbours.
      if (d2 > 0 && d2 < best) {
        best = d2;
        nearest = int32_t(j);
      }
    }
    uint8_t* f = &m_features[3 * size_t(i)];
    if (nearest < 0) {
      // No neighbour: a fixed vector that matches nothing closely.
      f[0] = 255;
      continue;
    }
    const Minutia& b = m_minutiae[nearest];
    f[0] = uint8_t(std::min(iSqrt(best), 255));
    const int32_t theta = lookupAngle((a.x - b.x) * 256, (a.y - b.y) * 256).steps;
    f[1] = relativeDirection(TurnAngle{theta}, MinutiaAngle{a.direction}, QuarterSteps::Nearest).steps;
    // The byte wraps, as directions do: 10 - 250 becomes 16.
    f[2] = uint8_t(a.direction - b.direction);
  }
}

// Adds the distance gap in pixels to the two angle gaps, each scaled by 107/256 and truncated: an
// angle gap of 32 steps counts as 13.
int32_t MinutiaeList::vectorDiff(const uint8_t* f, const uint8_t* g) {
  return std::abs(int32_t(f[0]) - int32_t(g[0])) +
         angleDistance(MinutiaAngle{f[1]}, MinutiaAngle{g[1]}) * 107 / 256 +
         angleDistance(MinutiaAngle{f[2]}, MinutiaAngle{g[2]}) * 107 / 256;
}

// Keeps the P most similar minutia pairs in a sorted list, then uses each as an anchor that fixes
// a rotation and a shift. Under each alignment this list's minutiae are paired with B's, and the
// best sum found is scaled by the list sizes.
int32_t MinutiaeList::matchMinutiae(const MinutiaeList& B, int32_t tolerance, int32_t pairCount,
                                    uint32_t rotationRange) const {
  const MinutiaeList& A = *this;
  if (A.size() < 4 || B.size() < 4) return 0;
  const int32_t P = std::max(pairCount, 0);
  struct Pair {
    int32_t code, difference;
  };
  // Unused entries carry code -1, skipped later, and a difference larger than vectorDiff can
  // produce, so real pairs sort ahead of them.
  std::vector<Pair> pairs(size_t(P), Pair{-1, 65536});
  for (int32_t i = int32_t(A.size()) - 1; i >= 0; --i)
    for (int32_t j = int32_t(B.size()) - 1; j >= 0; --j) {
      // Directions are compared as recorded, before any rotation, so the tolerance limits how far
      // the two prints may be turned against each other.
      if (angleDistance(MinutiaAngle{A.m_minutiae[i].direction}, MinutiaAngle{B.m_minutiae[j].direction}) > tolerance)
        continue;
      const int32_t d = vectorDiff(A.feature(i), B.feature(j));
      // Behind every equal difference; the last entry falls off.
      int32_t at = 0;
      while (at < P && pairs[at].difference <= d) ++at;
      if (at >= P) continue;
      for (int32_t k = P - 1; k > at; --k) pairs[k] = pairs[k - 1];
      // Packs both indices into one number, which works because i stays below 256: i = 5 and j = 3
      // give 773, and 773 & 255 = 5, 773 >> 8 = 3.
      pairs[at] = Pair{i + 256 * j, d};
    }
  int64_t bestTotal = 0;
  std::vector<uint8_t> used(B.size());
  // The signed 64-bit type matters: negating the unsigned argument would give a huge start value
  // instead of -R.
  const int64_t R = std::min(rotationRange, CoarseMatcher::kMaxRotationRange);
  for (const Pair& pair : pairs) {
    if (pair.code == -1) continue;
    const Minutia& a = A.m_minutiae[pair.code & 255];
    const Minutia& b = B.m_minutiae[pair.code >> 8];
    for (int64_t r = -R; r <= R; ++r) {
      // The anchor's own direction difference, varied by two steps for each r. The cast wraps it
      // into a byte.
      const MinutiaAngle rot{uint8_t(int64_t(b.direction) - a.direction + 2 * r)};
      SimpleTransformation t;
      t.setTransformationParameters(toTurnAngle(rot), a.x, a.y, b.x, b.y);
      // Each alignment starts with B's minutiae free again.
      std::fill(used.begin(), used.end(), 0);
      int64_t total = 0;
      // Pairing is greedy: minutiae are taken in record order and each claims its best free
      // partner, so the order can affect the total and swapping the lists can change the score.
      for (uint32_t m = 0; m < A.size(); ++m) {
        int32_t X, Y;
        t.getCoordinates(A.m_minutiae[m].x, A.m_minutiae[m].y, X, Y);
        int32_t bestS = -1024, bestQ = -1;
        for (uint32_t q = 0; q < B.size(); ++q) {
          if (used[q]) continue;
          const int64_t dx = int64_t(X) - B.m_minutiae[q].x, dy = int64_t(Y) - B.m_minutiae[q].y;
          const int64_t d2 = dx * dx + dy * dy;
          // A partner must lie less than the square root of 141, about 11.9 pixels, from the moved
          // position.
          if (d2 >= 141) continue;
          // Turning B's direction back by the rotation is the same as turning this list's
          // direction forward.
          const int32_t delta = angleDistance(MinutiaAngle{A.m_minutiae[m].direction},
                                              MinutiaAngle{uint8_t(B.m_minutiae[q].direction - rot.steps)});
          if (delta >= 14) continue;
          // Within the limits above the penalties reach at most 330 + 14 * 12 + 21 * 13 = 771, so
          // an accepted pair adds between 253 and 1024 and never lowers the total.
          const int32_t s = 1024 - 10 * std::min(vectorDiff(A.feature(m), B.feature(q)), 33) -
                            14 * iSqrt(int32_t(d2)) - 21 * delta;
          if (s > bestS) {
            bestS = s;
            bestQ = int32_t(q);
          }
        }
        if (bestQ >= 0) {
          total += bestS;
          used[bestQ] = 1;
        }
      }
      bestTotal = std::max(bestTotal, total);
    }
  }
  // Divides by the geometric mean of the sizes, each counted as at least 7, so tiny lists cannot
  // reach a full score: four perfect pairs out of four give 4096 * 1024 / 7 = 599186.
  const int32_t root = iSqrt(int32_t(std::max<uint32_t>(A.size(), 7) * std::max<uint32_t>(B.size(), 7)));
  if (root == 0) return 0;
  return int32_t(bestTotal * 1024 / root);
}

}  // namespace MIN_NAMESPACE

using MIN_NAMESPACE::MinutiaeList;

namespace {
// The cap protects the packing in MinMatch. A perfect match gives 1048576 >> 3 = 131072, which
// shifted by 14 would be 2^31 and overflow; 100000 << 14 still fits.
int32_t scoreOf(int32_t raw) { return std::min(raw >> 3, 100000); }
}  // namespace

// Packs score and list index into one integer so that a plain sort ranks them. The index has the
// low 14 bits, so n may not exceed 16384.
int32_t MinMatch(const MinutiaeList& probe, const MinutiaeList* const* lists, uint32_t n, uint32_t keep,
                 uint32_t angleTolerance, uint32_t pairCount, uint32_t rotationRange, int32_t* scores,
                 uint32_t* positions) {
  if (rotationRange > CoarseMatcher::kMaxRotationRange) return CoarseMatcher::kBadArgument;
  const int32_t tolerance = stepsFromDegrees(Degrees{angleTolerance}, DegreeSteps::TowardZero);
  const int32_t pairs = int32_t(std::min<uint32_t>(pairCount, CoarseMatcher::kMaxPairs));
  std::vector<int32_t> keys(n);
  for (uint32_t i = 0; i < n; ++i)
    keys[i] = (scoreOf(probe.matchMinutiae(*lists[i], tolerance, pairs, rotationRange)) << 14) + int32_t(i);
  std::sort(keys.begin(), keys.end());
  keep = std::min(keep, n);
  // The sort is ascending, so the best keys are read from the end. Among equal scores the higher
  // index comes first.
  for (uint32_t k = 0; k < keep; ++k) {
    const int32_t key = keys[n - 1 - k];
    scores[k] = key >> 14;
    positions[k] = uint32_t(key) & 0x3FFF;
  }
  return 0;
}

// The pair count is clamped here, but the rotation range is stored as given; the match calls
// refuse it when it is too large.
bool CoarseMatcher::SetParameters(uint32_t angleTolerance, uint32_t pairCount, uint32_t rotationRange) {
  m_angleTolerance = angleTolerance;
  m_pairCount = std::min(pairCount, kMaxPairs);
  m_rotationRange = rotationRange;
  return true;
}

// score is written only when the result is kOk.
int32_t CoarseMatcher::MatchWithANSI378(const unsigned char* a, const unsigned char* b, int32_t& score) const {
  if (!MIN_NAMESPACE::hasMagic(a) || !MIN_NAMESPACE::hasMagic(b) || m_rotationRange > kMaxRotationRange)
    return kBadArgument;
  const MinutiaeList la(a, m_recordLimit), lb(b, m_recordLimit);
  if (!la.valid() || !lb.valid()) return kBadArgument;
  const int32_t tolerance = stepsFromDegrees(Degrees{m_angleTolerance}, DegreeSteps::TowardZero);
  score = scoreOf(la.matchMinutiae(lb, tolerance, int32_t(m_pairCount), m_rotationRange));
  return kOk;
}

namespace {

// The null tests come before hasMagic reads the probe. Checking the rotation range here also lets
// the two-pass methods ignore MinMatch's result, since that range is its one reason to refuse.
bool badGalleryCall(const unsigned char* probe, const unsigned char* const* templates, uint32_t n,
                    const int32_t* scores, const uint32_t* positions, uint32_t rotationRange) {
  return probe == nullptr || templates == nullptr || scores == nullptr || positions == nullptr || n == 0 ||
         n > CoarseMatcher::nMaxTemplates || !MIN_NAMESPACE::hasMagic(probe) ||
         rotationRange > CoarseMatcher::kMaxRotationRange;
}

// The probe's list and one per template: every template read, or none, since the first bad one
// refuses the whole gallery.
class Lists {
 public:
  bool Read(const unsigned char* probe, const unsigned char* const* templates, uint32_t n, uint64_t limit) {
    if (!m_probe.emplace(probe).valid()) return false;
    m_owned.reserve(n);
    m_gallery.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      if (!MIN_NAMESPACE::hasMagic(templates[i])) return false;
      // Each list has its own heap allocation, so the raw pointers in m_gallery stay valid for as
      // long as this object lives.
      m_owned.emplace_back(new MinutiaeList(templates[i], limit));
      if (!m_owned.back()->valid()) return false;
      m_gallery.push_back(m_owned.back().get());
    }
    return true;
  }
  const MinutiaeList& Probe() const { return *m_probe; }
  const MinutiaeList* const* Gallery() const { return m_gallery.data(); }

 private:
  std::optional<MinutiaeList> m_probe;
  std::vector<std::unique_ptr<MinutiaeList>> m_owned;
  std::vector<const MinutiaeList*> m_gallery;
};

// The second pass: the first pass's best `first` again with every hypothesis the pair list holds
// and one rotation step either side; the positions it returns are the gallery's.
void SecondPass(const Lists& lists, const uint32_t* firstPositions, uint32_t first, uint32_t wanted,
                uint32_t angleTolerance, int32_t* scores, uint32_t* positions) {
  // Expects wanted to be no larger than first; both callers arrange that.
  std::vector<const MinutiaeList*> kept(first);
  for (uint32_t k = 0; k < first; ++k) kept[k] = lists.Gallery()[firstPositions[k]];
  std::vector<uint32_t> secondPositions(wanted);
  MinMatch(lists.Probe(), kept.data(), first, wanted, angleTolerance, CoarseMatcher::kMaxPairs, 1, scores,
           secondPositions.data());
  // The second ranking counts within kept, so its positions are mapped back: with first positions
  // {7, 2, 9}, a second position of 2 means gallery entry 9.
  for (uint32_t k = 0; k < wanted; ++k) positions[k] = firstPositions[secondPositions[k]];
}

}  // namespace

int32_t CoarseMatcher::MatchWithGallery(const unsigned char* probe, const unsigned char* const* templates,
                                        uint32_t n, uint32_t& count, int32_t* scores, uint32_t* positions) const {
  Lists lists;
  if (badGalleryCall(probe, templates, n, scores, positions, m_rotationRange) ||
      !lists.Read(probe, templates, n, m_recordLimit))
    return kBadArgument;
  // count is the room in the output arrays on entry and the number of results afterwards.
  count = std::min(count, n);
  return MinMatch(lists.Probe(), lists.Gallery(), n, count, m_angleTolerance, m_pairCount, m_rotationRange, scores,
                  positions);
}

int32_t CoarseMatcher::GetFinalMatchFromGallery(const unsigned char* probe, const unsigned char* const* templates,
                                                uint32_t n, uint32_t keepPercent, uint32_t& count,
                                                int32_t* scores, uint32_t* positions) const {
  Lists lists;
  if (keepPercent > 100 || badGalleryCall(probe, templates, n, scores, positions, m_rotationRange) ||
      !lists.Read(probe, templates, n, m_recordLimit))
    return kBadArgument;
  const uint32_t wanted = std::min(count, n);
  // Rounds the percentage to nearest and raises it to the number of results asked for: 5 percent
  // of 130 gives 700 / 100 = 7, but a count of 10 makes it 10. The 64-bit product avoids overflow.
  const uint32_t first = std::max(uint32_t((uint64_t(n) * keepPercent + 50) / 100), wanted);
  std::vector<int32_t> firstScores(first);
  std::vector<uint32_t> firstPositions(first);
  MinMatch(lists.Probe(), lists.Gallery(), n, first, m_angleTolerance, m_pairCount, m_rotationRange,
           firstScores.data(), firstPositions.data());
  SecondPass(lists, firstPositions.data(), first, wanted, m_angleTolerance, scores, positions);
  count = wanted;
  return kOk;
}

// Also hands out the complete first ranking, so allScores and allPositions need room for n
// entries.
int32_t CoarseMatcher::GetFinalMatchFromGalleryInternal(const unsigned char* probe,
                                                        const unsigned char* const* templates, uint32_t n,
                                                        uint32_t keepPercent, int32_t* allScores,
                                                        uint32_t* allPositions, uint32_t& count, int32_t* scores,
                                                        uint32_t* positions) const {
  Lists lists;
  if (allScores == nullptr || allPositions == nullptr || keepPercent > 100 ||
      badGalleryCall(probe, templates, n, scores, positions, m_rotationRange) ||
      !lists.Read(probe, templates, n, m_recordLimit))
    return kBadArgument;
  const uint32_t first = std::max(uint32_t((uint64_t(n) * keepPercent + 50) / 100), 1u);
  // Here the shortlist limits the results instead of growing to meet them: with 130 templates, 5
  // percent and a count of 10, only 7 come back.
  const uint32_t wanted = std::min(count, first);
  MinMatch(lists.Probe(), lists.Gallery(), n, n, m_angleTolerance, m_pairCount, m_rotationRange, allScores,
           allPositions);
  // allPositions is sorted best first, so its leading entries are the shortlist.
  SecondPass(lists, allPositions, first, wanted, m_angleTolerance, scores, positions);
  count = wanted;
  return kOk;
}
