// Extraction end to end on real fingers, driven as the template builder drives it.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/ImageAdaptor.h"
#include "engine/tests/matcher/matcher_test_support.h"

namespace {

struct Extraction {
  std::vector<uint8_t> bytes;  // the QK1 template
  int count = 0, quality = 0, ridges = 0, coresDeltas = 0;
  int width = 0, height = 0;
  bool inside = true;
  std::vector<uint8_t> hist;
  int infoCount = 0, xResolution = 0;
  std::vector<uint8_t> skeleton;
};

Extraction extract(const std::string& name, uint8_t* tempBuffer, bool withSkeleton = false) {
  Extraction out;
  GrayImage* raw = GrayImage::loadTiff(matchertest::fpdataPath(name).c_str());
  if (!raw) return out;
  out.width = raw->getWidth();
  out.height = raw->getHeight();
  FingerProcess* settings = new FingerProcess();
  if (withSkeleton) {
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
    if (p.x() < 0 || p.y() < 0 || p.x() >= out.width || p.y() >= out.height) out.inside = false;
  }
  out.hist.assign(m->getHistValues(), m->getHistValues() + Minutiae::kHistSize);
  out.infoCount = m->getFingerprintInfoCount();
  if (out.infoCount > 0) out.xResolution = m->getFingerprintInfo()[0].getXResolution();
  out.bytes.assign(20000, 0);
  const int rc = m->saveToMemory(out.bytes.data(), 1, static_cast<int>(out.bytes.size()));
  const int n = m->getTemplateLength(1, true, true, false, 2);
  out.bytes.resize(rc == 0 && n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(ExtractionEndToEndTest, EveryFixtureGivesABoundedTemplate) {
  int total = 0, least = 1000, most = 0;
  for (const std::string& name : matchertest::fpdataNames()) {
    const Extraction e = extract(name, nullptr);
    EXPECT_GE(e.count, 8) << name;
    EXPECT_LE(e.count, 255) << name;
    EXPECT_TRUE(e.inside) << name;
    EXPECT_GE(e.quality, 1) << name;
    EXPECT_LE(e.quality, 100) << name;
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
  std::printf("minutiae per image: %d to %d, mean %.1f\n", least, most, total / 80.0);
}

TEST(ExtractionEndToEndTest, RunsAreRepeatableWithOrWithoutATempBuffer) {
  std::vector<uint8_t> temp(1 << 20, 0xA5);
  for (const char* name : {"101_1.tif", "106_4.tif", "110_8.tif"}) {
    const Extraction a = extract(name, nullptr);
    const Extraction b = extract(name, nullptr);
    const Extraction c = extract(name, temp.data());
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
  EXPECT_GT(set, 1000);
}

}  // namespace
