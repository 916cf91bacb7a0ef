// Thinning and feature points on real fingerprints after the front half of the extractor.
#include <gtest/gtest.h>

#include <vector>

#include "engine/matcher/BitSkeleton.h"
#include "engine/matcher/FeaturePoints.h"
#include "engine/matcher/Fingerprint.h"
#include "engine/tests/matcher/extractor_test_support.h"

namespace READER_UNITY_ID {

namespace {

// Each capture goes through the extractor's front half, then its ridges are packed to bits,
// masked, gap-filled and thinned in place in the same array, so the order of these calls matters.
// The thinned plane is checked for width first, then searched for feature points.
TEST(SkeletonFixtureTest, RidgeSkeletonsOfRealFingersAreThinAndYieldFeaturePoints) {
  for (const char* name : {"101_1.tif", "104_3.tif", "110_8.tif"}) {
    FingerprintBorders* borders = nullptr;
    GrayImage* img = extractortest::adaptedFixture(name, borders);
    ASSERT_NE(img, nullptr) << name;
    Fingerprint f(img, borders);
    f.setFingerProcess(new FingerProcess());
    f.analyzeToSecondGabor();
    const BitPlaneGeometry g{f.width, f.height, f.wordsX, f.cellMap, f.cellsX};
    std::vector<uint16_t> ridges(static_cast<size_t>(f.height) * f.wordsX);
    f.workImage->binarizeAndPackToBitArray(ridges.data());
    applyBackgroundMaskBits(g, ridges.data());
    fillDoubleGapsMedianBits(g, ridges.data());
    EXPECT_GT(thinningBits(g, ridges.data(), -1), 1) << name;

    // The feature point functions take one byte per pixel, so the packed bits are unpacked here to
    // 0 or 1, which also lets set count the skeleton pixels.
    std::vector<uint8_t> sk(f.pixelCount);
    int blocks = 0, set = 0;
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; ++x) {
        sk[y * f.width + x] = static_cast<uint8_t>(getPixelBit(g, ridges.data(), x, y));
        set += sk[y * f.width + x];
        // A full 2x2 square is counted once, at its lower right pixel. Starting at 2 leaves out
        // squares that touch row 0 or column 0.
        if (y > 1 && x > 1 && getPixelBit(g, ridges.data(), x, y) &&
            getPixelBit(g, ridges.data(), x - 1, y) && getPixelBit(g, ridges.data(), x, y - 1) &&
            getPixelBit(g, ridges.data(), x - 1, y - 1))
          ++blocks;
      }
    EXPECT_EQ(blocks, 0) << name;  // one pixel wide everywhere
    // An empty skeleton would pass the square check too, so a minimum of set pixels is demanded.
    EXPECT_GT(set, 2000) << name;

    const SkeletonGeometry sg{f.width, f.height, f.cellMap, f.cellsX, 32};
    // Pixel values come first, then the two lists, then the details of the listed points.
    calculatePixelValues(sg, sk.data(), false);
    VectorArray* endings = newFeaturePointList();
    VectorArray* bifurcations = newFeaturePointList();
    getFeaturePoints(sg, endings, bifurcations, sk.data());
    updateFeaturePointsInfo(sg, endings, 35, sk.data());
    updateFeaturePointsInfo(sg, bifurcations, 35, sk.data());
    EXPECT_GE(endings->getSize() + bifurcations->getSize(), 8) << name;
    for (int i = 0; i < bifurcations->getSize(); ++i) {
      const FeaturePoint* p = featurePointAt(bifurcations, i);
      ASSERT_EQ(p->branchCount, 3);
      EXPECT_GE(p->angle, 0);
      EXPECT_LT(p->angle, 1024);
    }
    freeFeaturePoints(endings);
    freeFeaturePoints(bifurcations);
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
