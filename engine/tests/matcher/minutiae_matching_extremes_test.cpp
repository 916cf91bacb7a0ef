// Templates at the edges of the 16-bit coordinate range, crowded on one point, or with every
// direction equal: matching answers with a score and reads nothing out of its tables.
#include <gtest/gtest.h>

#include <memory>

#include "engine/matcher/MinutiaeMatching.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace READER_UNITY_ID {

namespace {

std::unique_ptr<Minutiae> extreme(uint64_t seed, int kind, uint32_t flags) {
  synth::Random r(seed);
  auto t = std::make_unique<Minutiae>(512, 512, 255);
  const int n = 6 + r.below(60);
  for (int i = 0; i < n; ++i) {
    int x = 0, y = 0, a = r.below(256);
    switch (kind) {
      case 0: x = r.range(-32768, 32767); y = r.range(-32768, 32767); break;  // anywhere
      case 1: x = 100; y = 100; break;                                         // one point
      case 2: x = r.range(0, 16383); y = r.range(0, 16383); a = 7; break;      // far apart, one direction
      default: x = r.range(-3, 3); y = r.range(-3, 3); break;                  // at the origin
    }
    t->addMinutiae(x, y, static_cast<uint8_t>(a), r.below(2), static_cast<uint8_t>(r.range(1, 100)));
  }
  t->setFingerQuality(static_cast<uint8_t>(r.below(256)));
  EXPECT_EQ(t->precalculateInfo(flags), 0);
  return t;
}

TEST(MinutiaeMatchingExtremes, EveryKindGivesAScore) {
  for (int kind = 0; kind < 4; ++kind)
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      auto probe = extreme(seed * 10 + kind, kind, matching::kProbeFlags);
      auto gallery = extreme(seed * 31 + kind, kind, matching::kGalleryFlags);
      IntCouple top[15];
      int count = -1, tx, ty, rot, pairs = 0;
      uint8_t pi[256], gi[256], pc[256];
      for (int mode : {0, 4}) {
        const int raw = probe->matchMinutiae(gallery.get(), 128, mode, 8, &tx, &ty, &rot, &pairs, pi, gi, pc, top, 15,
                                             &count, nullptr);
        EXPECT_GE(raw, 0);
        EXPECT_LE(pairs, 256);
        EXPECT_LE(count, 15);
      }
      MinutiaeNeuralMatcher3 elastic;  // a given final model takes the lines
      EXPECT_GE(probe->matchMinutiae(gallery.get(), 64, 0, 8, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &elastic),
                0);
    }
}

}  // namespace

}  // namespace READER_UNITY_ID
