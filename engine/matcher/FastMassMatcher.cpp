/*
 * Scores a gallery view against a probe in two passes. Voting looks up each gallery minutia's four
 * neighbour entries in the probe's feature map, leaves the best probe partner in scratch and ranks
 * the strongest pairs as seeds. Each seed then fixes a rotation and shift that project the gallery
 * minutiae into the probe's minutiae map, where they are scored, and the best score is normalised
 * by F. Scoring reads the scratch that voting filled, so the vote must run first on the same
 * views.
 */
#include "engine/matcher/FastMassMatcher.h"

#include <algorithm>

#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/NumericalConstants.h"

// Indexed by counted pairs minus 5 and scaled by F / 128: with F = 40, 5 pairs lose 4025 points
// and 24 pairs lose 1784.
const int32_t scoreModifier[20] = {12882, 10794, 9775, 9009, 8457, 8031, 7688, 7402, 7159, 6948,
                                   6763,  6598,  6450, 6316, 6194, 6082, 5978, 5882, 5792, 5709};
// Factors in 1/32768, one for every four pair counts (5..8 up to 21..24), from about 1.0 to 1.64.
const int32_t scoreMultiplier[5] = {32749, 40143, 45491, 46417, 53837};

namespace {

// A map entry is 16 bits: bit 0 marks it present, bits 3..6 hold a level and bits 7..14 a probe
// index. Level 0 weighs 128, level 15 weighs 8.
inline int weightOf(uint32_t entry) { return 128 - 8 * static_cast<int>((entry >> 3) & 15); }
inline bool present(uint32_t entry) { return (entry & 1) != 0; }
inline int minutiaOf(uint32_t entry) { return static_cast<int>((entry >> 7) & 0xFF); }

// Adds every agreement in cells 1 to 3 to the weight from cell 0. Four agreements at level 0 give
// 512, a distance of (388 - 512) >> 3 = -16.
int voteFor(int candidate, int firstWeight, const uint32_t* cells) {
  int vote = firstWeight;
  for (int k = 1; k < 4; ++k) {
    const uint32_t high = cells[k] >> 16;
    const uint32_t low = cells[k] & 0xFFFF;
    if (present(high) && minutiaOf(high) == candidate) vote += weightOf(high);
    if (present(low) && minutiaOf(low) == candidate) vote += weightOf(low);
  }
  return vote;
}

}  // namespace

FastProbeView fastProbeView(const Minutiae& probe) {
  // Cut at 255 because partners are kept in one byte, where 255 then stands for no partner.
  return FastProbeView{probe.getMinutiaePoints(), std::min(probe.getCount(), 255), probe.getMinutiaeMap(),
                       probe.getMinutiaeMapWidth(), probe.getMinutiaeMapHeight(), probe.getFeatureMap()};
}

void fastMassVote(const FastGalleryView& gallery, const FastProbeView& probe, uint16_t* scratch, int seeds,
                  FastSeeds* out) {
  seeds = std::max(1, std::min(seeds, kFastMaxSeeds));
  for (int k = 0; k < kFastMaxSeeds; ++k) {
    out->distance[k] = 255;
    out->gallery[k] = kFastNoSeed;
  }
  const int n = std::min(gallery.count, 255);
  for (int i = 0; i < n; ++i) {
    const uint8_t* v = gallery.featureVectors + static_cast<size_t>(i) * 12;
    uint32_t cells[4];
    for (int k = 0; k < 4; ++k) {
      // A distance byte above 127 would leave the 128 planes: taken as 127, as on the probe side.
      const int plane = std::min<int>(v[3 * k], 127);
      // Truncated, as the probe's map places its entries.
      const int rowCode = toCoarseAngle(MinutiaAngle{v[3 * k + 2]}, QuarterSteps::Floor).steps;
      const int columnCode = toCoarseAngle(MinutiaAngle{v[3 * k + 1]}, QuarterSteps::Floor).steps;
      cells[k] = probe.featureMap[plane * 4096 + rowCode * 64 + columnCode];
    }
    // Only the two minutiae named by the first neighbour's cell can become partners; without a
    // high entry the low one is not looked at.
    const uint32_t high = cells[0] >> 16;
    if (!present(high)) {
      scratch[i] = kFastNoPair;
      continue;
    }
    int pick = minutiaOf(high);
    int distance = (388 - voteFor(pick, weightOf(high), cells)) >> 3;
    const uint32_t low = cells[0] & 0xFFFF;
    if (present(low)) {
      const int b = minutiaOf(low);
      const int db = (388 - voteFor(b, weightOf(low), cells)) >> 3;
      if (db <= distance) {
        pick = b;
        distance = db;
      }
    }
    // Votes are multiples of 8, so 56 is the least that passes: (388 - 56) >> 3 = 41, while 48
    // gives 42.
    if (distance > 41) {
      scratch[i] = kFastNoPair;
      continue;
    }
    // The signed distance ranks the seeds; the bonus reads it clamped at 0, so the strongest
    // pairs get the largest bonus instead of a wrapped byte.
    scratch[i] = static_cast<uint16_t>(pick + 256 * std::max(distance, 0));
    for (int k = 0; k < seeds; ++k) {
      // Strict, so equal distances keep gallery order; an empty slot holds 255, which any accepted
      // distance beats.
      if (out->distance[k] > distance) {
        for (int m = seeds - 1; m > k; --m) {
          out->distance[m] = out->distance[m - 1];
          out->gallery[m] = out->gallery[m - 1];
        }
        out->distance[k] = distance;
        out->gallery[k] = static_cast<uint16_t>(i);
        break;
      }
    }
  }
}

int fastMassSeedScore(const FastGalleryView& gallery, const FastProbeView& probe, const uint16_t* scratch,
                      int g, int a, int F) {
  const MinutiaePoint& mg = gallery.points[g];
  const int p = scratch[g] & 0xFF;
  // Also catches kFastNoPair, whose low byte is 255.
  if (p >= probe.count) return 0;
  const MinutiaePoint& mp = probe.points[p];
  int c;
  int s;
  lookupCosSin(toTurnAngle(MinutiaAngle{static_cast<uint8_t>(a)}).steps, c, s);  // a is a rotation byte
  const int xg = mg.x();
  const int yg = mg.y();
  const int n = std::min(gallery.count, 255);
  uint8_t recordedMinutia[255];
  uint32_t recordedCell[255];
  int recordings = 0;
  for (int k = 0; k < n; ++k) {
    const int dx = gallery.points[k].x() - xg;
    const int dy = gallery.points[k].y() - yg;
    // Rotates k about the seed's gallery minutia, moves it onto the probe partner and halves
    // pixels into map cells. A point landing at x = 100 gives (102400 + 9216) >> 11 = 54.
    const int column = (c * dx - s * dy + 1024 * mp.x() + 9216) >> 11;
    const int row = (s * dx + c * dy + 1024 * mp.y() + 9216) >> 11;
    // The unsigned compare rejects negative cells as well.
    if (static_cast<unsigned>(column) >= static_cast<unsigned>(probe.mapWidth) ||
        static_cast<unsigned>(row) >= static_cast<unsigned>(probe.mapHeight))
      continue;
    const uint32_t cell = probe.minutiaeMap[static_cast<size_t>(row) * probe.mapWidth + column];
    if (cell == 0) continue;
    recordedMinutia[recordings] = static_cast<uint8_t>(k);
    recordedCell[recordings++] = cell;
  }
  if (recordings < 5) return 0;
  int total = 0;
  int counted = 0;
  for (int r = 0; r < recordings; ++r) {
    const int k = recordedMinutia[r];
    const uint32_t cell = recordedCell[r];
    const int angleK = gallery.points[k].angle();
    // How far the probe's minutia q lies from k turned by the seed's rotation.
    const auto apart = [&](int q) {
      // The byte cast wraps the difference: 250 + 50 - 40 = 260 becomes 4.
      return rotationMagnitude(MinutiaAngle{static_cast<uint8_t>(angleK + a - probe.points[q].angle())});
    };
    int q = static_cast<int>(cell & 0xFF);
    int code = static_cast<int>((cell >> 8) & 0xFF);
    // A cell may hold two candidates. The high one is tried only when the low one's index is out
    // of range, which 256 forces, or its angle is off by more than 23.
    int d = q < probe.count ? apart(q) : 256;
    if (d > 23) {
      const uint32_t high = cell >> 16;
      if (high == 0) continue;
      q = static_cast<int>(high & 0xFF);
      code = static_cast<int>((high >> 8) & 0xFF);
      if (q >= probe.count) continue;
      d = apart(q);
      if (d > 23) continue;
    }
    // A pair that voting also chose gains 696 at distance 0 and loses 493 at 41. Any other costs
    // 609, which is 29 * (24 - 45), 45 being the high byte of kFastNoPair.
    const int bonus = (scratch[k] & 0xFF) == q ? 29 * (24 - (scratch[k] >> 8)) : -609;
    total += 1024 + bonus - 18 * d - 2 * code;
    ++counted;
  }
  if (counted < 5) return 0;
  // From 25 pairs on neither table applies; counted - 5 would run past their ends.
  if (counted <= 24) {
    total -= (F * scoreModifier[counted - 5]) >> 7;
    if (total < 32768) total = static_cast<int>((static_cast<int64_t>(total) * scoreMultiplier[(counted - 5) >> 2]) >> 15);
  }
  return total + 32 * F;
}

int fastMassResult(int best, int F) {
  if (F <= 0) return 0;
  // About 4 best / F: best 12800 with F 40 gives q 1280 and a result of 1473. The least q, 1,
  // gives 125.
  const int q = static_cast<int>((static_cast<int64_t>(best) * 1024 / F) >> 8);
  if (q < 1) return 0;
  return (((q - 1) * 1080) >> 10) + 125;
}

int fastMassMatch(const FastGalleryView& gallery, const FastProbeView& probe, RotationSteps maxRotation,
                  uint16_t* scratch, int seeds, int spread) {
  if (gallery.count < 6 || probe.count < 6) return 0;
  if (!gallery.points || !gallery.featureVectors || !probe.points || !probe.minutiaeMap || !probe.featureMap)
    return 0;
  FastSeeds list;
  fastMassVote(gallery, probe, scratch, seeds, &list);
  const int F = iSqrt(std::max(gallery.count, 7) * std::max(probe.count, 7));
  int best = 0;
  // Spread 2 tries every seed at -2, 0 and +2 steps round its own rotation; the limit is checked
  // on the shifted angle.
  for (int r = -spread; r <= spread; r += 2) {
    for (int k = 0; k < kFastMaxSeeds && list.gallery[k] != kFastNoSeed; ++k) {
      const int g = list.gallery[k];
      const int p = scratch[g] & 0xFF;
      if (p >= probe.count) continue;
      const int a = (probe.points[p].angle() - gallery.points[g].angle() + r) & 255;
      if (rotationMagnitude(MinutiaAngle{static_cast<uint8_t>(a)}) > maxRotation.steps) continue;
      best = std::max(best, fastMassSeedScore(gallery, probe, scratch, g, a, F));
    }
  }
  return fastMassResult(best, F);
}

// This object is the gallery side; scratch needs room for min(count, 255) values.
int Minutiae::massIdentifyAuxFnc_MinutiaeMatchFastVersion3_no_sse(const Minutiae* probe, int maxRotation,
                                                                  uint16_t* scratch, int seeds,
                                                                  int spread) const {
  if (!probe || !scratch) return 0;
  return fastMassMatch(FastGalleryView{minutiaePoints, count, featureVectors}, fastProbeView(*probe),
                       RotationSteps{maxRotation}, scratch, seeds, spread);
}
