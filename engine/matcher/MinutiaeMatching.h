// Working records of the rigid minutiae matcher (Minutiae::matchMinutiae and
// Minutiae::evaluateTransformation), and the seam through which tests and the score-network
// trainer watch hypotheses.
//
// Limits: each template takes part with its first 256 minutiae in stored order (seed
// indexes are bytes and the pair and mark tables have 256 slots); the neighbour tables of
// the template model list only the first 255.
#pragma once

#include <cstdint>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MinutiaeNeuralMatcher.h"
#include "engine/matcher/SimpleTransformation.h"

namespace matching {
constexpr int kMaxMinutiae = 256;
constexpr int kMaxPairRecords = 20;
constexpr int kCacheBytes = 12;
constexpr int kOutsideNeighbourhood = -1024;
constexpr int kStartScore = -1048576;
// Precalculation the 1:1 operations run: probe extended vectors and hull (48), the gallery
// also its minutiae lookup (52).
constexpr uint32_t kProbeFlags = Minutiae::kExtendedFeatureVectors | Minutiae::kConvexHull;
constexpr uint32_t kGalleryFlags = kProbeFlags | Minutiae::kMinutiaeLookup;
}  // namespace matching

// One pair of a hypothesis: 16 values (score, distance, missing neighbours and similarity
// sums of group A, then of group B, distance from the seed, 0) and 20 (type relation one-hot
// of group A and B, neighbour distances and qualities, eight 256s).
struct PairRecord {
  int16_t first[16];
  int16_t second[20];
};

// The record of the best hypothesis so far.
struct BestHypothesis {
  int rotation = 0;  // 256 steps a turn
  int probeSeedX = 0, probeSeedY = 0, gallerySeedX = 0, gallerySeedY = 0;
  int16_t pairTable[matching::kMaxMinutiae][4];  // gallery index or -1, X, Y, pair score
  int recordCount = 0;
  PairRecord records[matching::kMaxPairRecords];
  int32_t global[neural::kGlobalLine];
};

// What one evaluation reads and the scratch it writes.
struct HypothesisWork {
  const Minutiae* gallery;
  int probeSeed, gallerySeed;
  int probeCount, galleryCount;  // at most 256 each
  int probeNeighbourhood, galleryNeighbourhood;
  const int16_t* probeHull;    // whole pixels, -1024 outside the neighbourhood
  const int16_t* galleryHull;
  int8_t* cache;               // 12 bytes per (p, g) at p + probeCount * g
  const uint8_t* galleryColumns = nullptr;  // Minutiae::vectorColumns per gallery minutia, or null
  int rotation;                // r, 256 steps a turn, offset included
  int16_t (*pairTable)[4];     // probeCount entries
  uint16_t* galleryMarks;      // galleryCount entries
  int probeCentroidX, probeCentroidY, galleryCentroidX, galleryCentroidY;
};

// The caller's outputs of matchMinutiae, each null when not wanted.
struct MatchOutputs {
  bool wanted = true;
  int* translationX = nullptr;
  int* translationY = nullptr;
  int* rotation = nullptr;
  int* pairCount = nullptr;
  uint8_t* probeIndexes = nullptr;
  uint8_t* galleryIndexes = nullptr;
  uint8_t* pairClasses = nullptr;
};

// Steps of the matcher, exposed for its tests and the trainer; not part of the interface.
namespace matching {
void localLine(const PairRecord& record, int32_t* line23);
// Seed candidate: key (probe index in bits 0..7, gallery index from bit 8) and cost.
struct Candidate {
  uint32_t key;
  int32_t cost;
};
constexpr uint32_t kEmptyKey = 0xFFFFFFFFu;
constexpr int32_t kEmptyCost = 65536;
// Cost added for a direction difference D under the maximum rotation R.
int rotationPenalty(int D, int R);
// Enters a candidate into the `regular` sorted entries when strictly cheaper than the last.
void insertCandidate(Candidate* list, int regular, uint32_t key, int32_t cost);
// The top list: descending scores, one entry per seed pair.
void updateTopList(IntCouple* list, int capacity, int* count, uint32_t key, int score);
}  // namespace matching

// Test and trainer seam: sees every evaluated hypothesis and may replace its score, and sees
// the lines of the final verdict and the elastic comparison's values. One per thread; set
// only by tests and the trainers.
class MatchObserver {
 public:
  virtual ~MatchObserver() = default;
  // Called after the network; returns the score to use (the network's by default).
  virtual int onHypothesis(int probeSeed, int gallerySeed, int rotation, int pairCount,
                           const PairRecord* records, int recordCount, const int32_t* global,
                           const SimpleTransformation& T, int score) {
    (void)probeSeed, (void)gallerySeed, (void)rotation, (void)pairCount, (void)records,
        (void)recordCount, (void)global, (void)T;
    return score;
  }
  // kind 0: pair line (23), 1: non-match line (17), 2: global line (39).
  virtual void onFinalLine(int kind, const int32_t* values) { (void)kind, (void)values; }
  // The eight values of an elastic comparison, before its final model reads them.
  virtual void onElasticValues(const int32_t* values8) { (void)values8; }
};
void setMatchObserverForTesting(MatchObserver* observer);
// The observer set on this thread, or null.
MatchObserver* matchObserver();
