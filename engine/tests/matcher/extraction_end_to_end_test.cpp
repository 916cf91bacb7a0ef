// Extraction end to end on real fingers, driven as the template builder drives it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <memory>
#include <vector>

#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/ImageAdaptor.h"
#include "engine/tests/matcher/matcher_test_support.h"

namespace READER_UNITY_ID {

namespace {

// Holds copies of what the tests compare, so it outlives the Fingerprint it came from. The
// defaults also serve as the result of a failed load or adaptation: count 0 and empty vectors,
// while inside stays true.
struct Extraction {
  std::vector<uint8_t> bytes;  // the QK1 template
  int count = 0, quality = 0, ridges = 0, coresDeltas = 0;
  int width = 0, height = 0;
  bool inside = true;
  std::vector<uint8_t> hist;
  int infoCount = 0, xResolution = 0;
  std::vector<uint8_t> skeleton;
};

// Runs one fixture from file to serialised template. The temp buffer and settings are attached
// before the quality analysis, which precedes the main analysis. All results are copied out before
// returning, because m is obtained from the local f.
Extraction extract(const std::string& name, uint8_t* tempBuffer, bool withSkeleton = false) {
  Extraction out;
  GrayImage* raw = GrayImage::loadTiff(matchertest::fpdataPath(name).c_str());
  if (!raw) return out;
  out.width = raw->getWidth();
  out.height = raw->getHeight();
  FingerProcess* settings = new FingerProcess();
  if (withSkeleton) {
    // The fill of 7 is neither 0 nor 255, so a pixel the export leaves unwritten is caught by the
    // skeleton test.
    out.skeleton.assign(static_cast<size_t>(out.width) * out.height, 7);
    settings->outSkeletonImage = out.skeleton.data();
  }
  FingerprintBorders* borders = nullptr;
  GrayImage* adapted = ImageAdaptor::adaptImage(raw, 24, 6, borders);
  if (!adapted) return out;
  Fingerprint f(adapted, borders);
  f.setTempDataBuffer(tempBuffer);
  f.setFingerProcess(settings);
  f.analyzeQuality();
  f.analyzeFingerprint();
  Minutiae* m = f.getMinutiae();
  out.count = m->getMinutiaeCount();
  out.quality = m->getFingerQuality();
  out.ridges = m->getRidgeCount();
  out.coresDeltas = m->getCoreDeltaCount();
  for (int i = 0; i < out.count; ++i) {
    const MinutiaePoint& p = m->getMinutia(i);
    // The limits are the size of the raw image, taken before adaptation, so minutiae must be in
    // raw image coordinates and not in those of the adapted image.
    if (p.x() < 0 || p.y() < 0 || p.x() >= out.width || p.y() >= out.height) out.inside = false;
  }
  out.hist.assign(m->getHistValues(), m->getHistValues() + Minutiae::kHistSize);
  out.infoCount = m->getFingerprintInfoCount();
  if (out.infoCount > 0) out.xResolution = m->getFingerprintInfo()[0].getXResolution();
  out.bytes.assign(20000, 0);
  const int rc = m->saveToMemory(out.bytes.data(), 1, static_cast<int>(out.bytes.size()));
  const int n = m->getTemplateLength(1, true, true, false, 2);
  // Cuts the zero-filled buffer down to the reported template length. A failed save or a length of
  // 0 or less leaves it empty, which the tests treat as a failure.
  out.bytes.resize(rc == 0 && n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(ExtractionEndToEndTest, EveryFixtureGivesABoundedTemplate) {
  // least starts above the permitted maximum of 255, so the first valid image replaces it.
  int total = 0, least = 1000, most = 0;
  for (const std::string& name : matchertest::fpdataNames()) {
    const Extraction e = extract(name, nullptr);
    EXPECT_GE(e.count, 8) << name;
    EXPECT_LE(e.count, 255) << name;
    EXPECT_TRUE(e.inside) << name;
    EXPECT_GE(e.quality, 1) << name;
    EXPECT_LE(e.quality, 100) << name;
    // This must stop the test on failure, since hist[0] is read next. It also ends the run for a
    // fixture that failed to load, whose hist is empty.
    ASSERT_EQ(e.hist.size(), 22u) << name;
    EXPECT_EQ(e.hist[0], 1) << name;
    EXPECT_GT(e.ridges, 0) << name;
    EXPECT_FALSE(e.bytes.empty()) << name;
    EXPECT_EQ(e.infoCount, 1) << name;
    EXPECT_EQ(e.xResolution, 197) << name;
    total += e.count;
    least = std::min(least, e.count);
    most = std::max(most, e.count);
  }
  // The mean is taken over a fixed 80 images, so this divisor has to follow the number of fixture
  // names.
  std::printf("minutiae per image: %d to %d, mean %.1f\n", least, most, total / 80.0);
}

// The buffer is filled with 0xA5, so a result that depended on its initial contents would be
// likely to differ from a run without a buffer.
TEST(ExtractionEndToEndTest, RunsAreRepeatableWithOrWithoutATempBuffer) {
  std::vector<uint8_t> temp(1 << 20, 0xA5);
  for (const char* name : {"101_1.tif", "106_4.tif", "110_8.tif"}) {
    const Extraction a = extract(name, nullptr);
    const Extraction b = extract(name, nullptr);
    const Extraction c = extract(name, temp.data());
    // Two failed extractions would also compare equal, so the template must first be shown to
    // exist.
    ASSERT_FALSE(a.bytes.empty()) << name;
    EXPECT_EQ(a.bytes, b.bytes) << name;
    EXPECT_EQ(a.bytes, c.bytes) << name;
  }
}

TEST(ExtractionEndToEndTest, SkeletonExportFillsTheCallersImageWithZeroAnd255) {
  const Extraction e = extract("103_2.tif", nullptr, true);
  ASSERT_FALSE(e.skeleton.empty());
  int set = 0;
  for (uint8_t v : e.skeleton) {
    ASSERT_TRUE(v == 0 || v == 255);
    set += v == 255;
  }
  // Zeros alone would satisfy the loop above; this asks for a real amount of skeleton.
  EXPECT_GT(set, 1000);
}

// Extracts a synthetic image as the builder would; the Fingerprint is returned with it.
std::unique_ptr<Fingerprint> extractImage(GrayImage* raw, FingerProcess* settings) {
  FingerprintBorders* borders = nullptr;
  GrayImage* adapted = ImageAdaptor::adaptImage(raw, 24, 6, borders);
  if (!adapted) return nullptr;
  auto f = std::make_unique<Fingerprint>(adapted, borders);
  f->setFingerProcess(settings);
  f->analyzeQuality();
  f->analyzeFingerprint();
  return f;
}

// Light ridges of period 10 running along x, with two phase spirals of the same turn on one
// row: each sees the other's phase shifted by half a turn, so one is a bifurcation (A, left)
// and the other a ridge ending (B).
GrayImage* twoMinutiaeImage(int ax, int bx, int y0) {
  GrayImage* img = new GrayImage(320, 320);
  uint8_t* p = img->getImageArray();
  const double pi = std::acos(-1.0);
  for (int y = 0; y < 320; ++y)
    for (int x = 0; x < 320; ++x) {
      // Each atan2 adds a full turn around its own point, which inserts one extra ridge there. On
      // row 160 with A at 110 and B at 210, the phase modulo a turn is 0 left of A, half a turn
      // between them and 0 again right of B, so the row is light, dark, light.
      const double phase = 2 * pi * y / 10.0 + std::atan2(y - y0, x - ax) + std::atan2(y - y0, x - bx);
      // The values span 28 to 228, so the conversion to a byte never wraps.
      p[y * 320 + x] = static_cast<uint8_t>(std::lround(128 + 100 * std::cos(phase)));
    }
  return img;
}

TEST(ExtractionEndToEndTest, AJunctionLeavesWithTheBitClearAndARidgeEndWithItSet) {
  const int ax = 110, bx = 210, y0 = 160;
  auto f = extractImage(twoMinutiaeImage(ax, bx, y0), new FingerProcess());
  ASSERT_NE(f, nullptr);
  const Minutiae* m = f->getMinutiae();
  // At A the ridge from the left meets the two that open to the right (a Y junction); at
  // B the ridge from the right stops between the two that run on to the left.
  auto near = [&](int x, int y, bool ending) {
    for (int i = 0; i < m->getMinutiaeCount(); ++i) {
      const MinutiaePoint& p = m->getMinutia(i);
      const int dx = p.x() - x, dy = p.y() - y;
      if (dx * dx + dy * dy <= 64 && m->isEnding(i) == ending) return true;
    }
    return false;
  };
  EXPECT_TRUE(near(ax, y0, false));
  EXPECT_FALSE(near(ax, y0, true));
  EXPECT_TRUE(near(bx, y0, true));
  EXPECT_FALSE(near(bx, y0, false));
}

TEST(ExtractionEndToEndTest, PresetMinutiaeReplaceTheFoundOnesUpTo255) {
  struct Case {
    int count, kept;
  } cases[] = {{300, 255}, {3, 3}, {0, 0}, {-4, 0}};
  for (const Case& k : cases) {
    FingerProcess* s = new FingerProcess();
    // The negative count is used only in the settings field; the allocation and the filling loop
    // work with 0 instead.
    const int n = std::max(k.count, 0);
    // Each entry takes four values. At least one entry is allocated, so counts of 0 and -4 still
    // come with a non-null list, and the expected result is no minutiae rather than the ones found
    // in the image.
    s->presetMinutiae = new uint16_t[static_cast<size_t>(std::max(n, 1)) * 4];
    for (int i = 0; i < n; ++i) {
      uint16_t* e = s->presetMinutiae + 4 * i;
      // Positions encode the index: x runs from 20 to 219 and y goes up by one after every 200
      // entries. Entry 254, the last one kept out of 300, is at (74, 31), so checking x also
      // checks that the order is unchanged.
      e[0] = static_cast<uint16_t>(20 + i % 200);
      e[1] = static_cast<uint16_t>(30 + i / 200);
      e[2] = static_cast<uint16_t>(i & 255);
      e[3] = static_cast<uint16_t>(i & 1);  // template form: set is an ending
    }
    s->presetMinutiaeCount = k.count;
    auto f = extractImage(GrayImage::loadTiff(matchertest::fpdataPath("102_3.tif").c_str()), s);
    ASSERT_NE(f, nullptr);
    const Minutiae* m = f->getMinutiae();
    ASSERT_EQ(m->getMinutiaeCount(), k.kept) << k.count;
    for (int i = 0; i < k.kept; ++i) {
      EXPECT_EQ(m->getMinutia(i).x(), 20 + i % 200);
      EXPECT_EQ(m->getMinutia(i).quality(), 0);
      EXPECT_EQ(m->isEnding(i), (i & 1) == 1);
    }
    // Only the counts 0 and -4 get here; with no minutiae kept, these entries must stay zero.
    if (k.kept < 2) {
      for (int b = 14; b < 22; ++b) EXPECT_EQ(m->getHistValues()[b], 0) << k.count;
    }
  }
}

TEST(ExtractionEndToEndTest, TheSingleSkeletonAndNeighbourImagePathsRunOnRealFingers) {
  // Each pass changes one setting and leaves the other at its default, so the two alternative
  // paths are tried separately.
  for (int path : {0, 1}) {
    for (const char* name : {"101_1.tif", "107_5.tif"}) {
      FingerProcess* s = new FingerProcess();
      if (path == 0) s->doubleSkeleton = 0;
      if (path == 1) s->neighborImagePath = 1;
      auto f = extractImage(GrayImage::loadTiff(matchertest::fpdataPath(name).c_str()), s);
      ASSERT_NE(f, nullptr);
      const Minutiae* m = f->getMinutiae();
      EXPECT_GE(m->getMinutiaeCount(), 8) << path << " " << name;
      EXPECT_GT(m->getRidgeCount(), 0) << path << " " << name;
      for (int i = 0; i < m->getMinutiaeCount(); ++i) {
        EXPECT_GE(m->getMinutia(i).x(), 0);
        EXPECT_LT(m->getMinutia(i).x(), m->getWidth());
      }
    }
  }
}

// The score is read back through the settings object, where the analysis stores it. Status 2 shows
// that the analysis reports completion even though it yields no minutiae.
TEST(ExtractionEndToEndTest, PlacementModeScoresWithoutMinutiae) {
  FingerProcess* s = new FingerProcess();
  s->placementMode = 1;
  s->coresAndDeltas = 0;
  auto f = extractImage(GrayImage::loadTiff(matchertest::fpdataPath("105_1.tif").c_str()), s);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->getMinutiae()->getMinutiaeCount(), 0);
  EXPECT_GE(f->getFingerProcess()->placementScore, 0);
  EXPECT_LE(f->getFingerProcess()->placementScore, 100);
  EXPECT_EQ(f->getStatus(), 2);
}

}  // namespace

}  // namespace READER_UNITY_ID
