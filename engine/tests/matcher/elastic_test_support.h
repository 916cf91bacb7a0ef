// Fixtures of the elastic matcher's tests: templates with ridges laid out point by point,
// an identity grid, and a seam that hands the rigid matcher fixed hypothesis scores.
#pragma once

#include <memory>
#include <vector>

#include "engine/matcher/DeformationGrid.h"
#include "engine/matcher/ElasticMatching.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MinutiaeMatching.h"

namespace elastictest {

// n points from pixel (x, y) in steps of (dx, dy) pixels, in 1/1024 pixel.
std::vector<IntCouple> line(int x, int y, int dx, int dy, int n);
// A template of the given ridges (and minutiae from the generator's seed when asked), with
// the probe's ridge cells or the gallery's extended ridge cells built from exactly these
// points (no ridge block in between).
std::unique_ptr<Minutiae> ridged(int width, int height, const std::vector<std::vector<IntCouple>>& ridges, bool probe);
// Every point of the grid the identity.
void identity(GridApprox& grid);
// Point flags of a probe.
std::vector<uint8_t> pointFlags(const Minutiae& probe);
int flagOf(const std::vector<uint8_t>& flags, const Minutiae& probe, int ridge, int point);

// Every hypothesis of the rigid matcher scores `score` while one is alive on this thread.
class FixedScores : public MatchObserver {
 public:
  explicit FixedScores(int score) : score(score) { setMatchObserverForTesting(this); }
  ~FixedScores() override { setMatchObserverForTesting(nullptr); }
  int onHypothesis(int, int, int, int, const PairRecord*, int, const int32_t*, const SimpleTransformation&,
                   int) override {
    return score;
  }

 private:
  int score;
};

}  // namespace elastictest
