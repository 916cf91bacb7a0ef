/*
 * Exercises a template in memory, with no record format around it: how it packs a minutia, what it
 * does when full, how it sorts and cuts, and what it owns. The ordering tests share one
 * six-minutia template whose qualities equal the insertion indexes, so reading the qualities back
 * after a sort shows the permutation that was applied. Each test builds its own templates, and no
 * state passes between tests.
 */
#include "engine/matcher/Minutiae.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/matcher/TemplateContainers.h"

namespace READER_UNITY_ID {

namespace {

std::vector<int> qualities(const Minutiae& t) {
  std::vector<int> q;
  for (int i = 0; i < t.getCount(); ++i) q.push_back(t.getMinutia(i).quality());
  return q;
}

std::vector<int> xs(const Minutiae& t) {
  std::vector<int> v;
  for (int i = 0; i < t.getCount(); ++i) v.push_back(t.getMinutia(i).x());
  return v;
}

// Coordinates are stored low byte first and signed: -2 is FFFE, so FE comes before FF, and y() has
// to extend the sign or it would read 65534.
TEST(MinutiaeModel, MinutiaIsSixLittleEndianBytes) {
  MinutiaePoint p;
  p.set(0x0123, -2, 0x40, 0x5A);
  EXPECT_EQ(p.raw[0], 0x23);
  EXPECT_EQ(p.raw[1], 0x01);
  EXPECT_EQ(p.raw[2], 0xFE);
  EXPECT_EQ(p.raw[3], 0xFF);
  EXPECT_EQ(p.y(), -2);
  EXPECT_EQ(p.raw[4], 0x40);
  EXPECT_EQ(p.raw[5], 0x5A);
}

// A newcomer overwrites the first stored minutia of lower quality, not the weakest: 55 takes the
// place of the 50 at index 0 although the 40 is lower. Its position and ending bit go in with it.
TEST(MinutiaeModel, FullTemplateReplacesTheFirstLowerQuality) {
  Minutiae t(100, 100, 3);
  for (int q : {50, 60, 40}) t.addMinutiae(q, q, 0, false, static_cast<uint8_t>(q));
  t.addMinutiae(55, 55, 9, true, 55);
  EXPECT_EQ(qualities(t), (std::vector<int>{55, 60, 40}));
  EXPECT_EQ(t.getMinutia(0).x(), 55);
  EXPECT_TRUE(t.isEnding(0));
  // Neither 0 nor 30 beats a stored quality, so both are dropped without changing anything.
  for (int q : {0, 30}) {
    t.addMinutiae(1, 1, 0, false, static_cast<uint8_t>(q));
    EXPECT_EQ(qualities(t), (std::vector<int>{55, 60, 40})) << q;
  }
  Minutiae empty(100, 100, 0);
  empty.addMinutiae(1, 1, 0, true, 90);
  EXPECT_EQ(empty.getCount(), 0);
  EXPECT_EQ(empty.getMinutiaePoints(), nullptr);
}

// Six minutiae whose distances from the centroid ascend with their index, alternating
// either side of it; quality = index, endings at even indexes.
std::unique_ptr<Minutiae> sixAscending() {
  // The centroid has to be the truncated 200: it gives the distances 1 to 6 without ties. Around
  // the exact mean 200.5, indexes 0 and 1 (x 199 and 202) would both lie 1.5 away and their order
  // would be undetermined.
  std::unique_ptr<Minutiae> t(new Minutiae(400, 400, 6));
  const int offsets[6] = {-1, 2, -3, 4, -5, 6};  // centroid 1203 / 6 = 200
  for (int k = 0; k < 6; ++k) t->addMinutiae(200 + offsets[k], 200, 0, k % 2 == 0, static_cast<uint8_t>(k));
  return t;
}

TEST(MinutiaeModel, CentroidOrderInterleavedByStep) {
  struct Case {
    int step;
    std::vector<int> order;
  };
  // Ranks by distance are taken in strides of the step: step 3 picks ranks 0 and 3, then 1 and 4,
  // then 2 and 5. Step 1 is plain ascending distance.
  const Case cases[] = {{3, {0, 3, 1, 4, 2, 5}}, {2, {0, 2, 4, 1, 3, 5}}, {1, {0, 1, 2, 3, 4, 5}}};
  for (const Case& c : cases) {
    auto t = sixAscending();
    t->sortMinutiae(c.step);
    EXPECT_EQ(qualities(*t), c.order) << "step " << c.step;
    // The ending bits are kept apart from the points, so a sort has to move them along with the
    // minutiae.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t->isEnding(i), c.order[i] % 2 == 0) << i;
  }
}

TEST(MinutiaeModel, RemoveKeepsTheClosestAndNeverReordersWhenNothingGoes) {
  auto t = sixAscending();
  t->sortMinutiae(3);
  const std::vector<int> before = qualities(*t);
  t->removeMinutiae(6);
  t->removeMinutiae(9);
  EXPECT_EQ(qualities(*t), before);
  // The sort by step 3 left indexes 0 and 3 in front. Getting 0 and 1 shows that the cut goes by
  // distance, not by storage position.
  t->removeMinutiae(2);
  EXPECT_EQ(qualities(*t), (std::vector<int>{0, 1}));
}

TEST(MinutiaeModel, CoordinateOrders) {
  struct Case {
    int primary, secondary, rc;
    std::vector<int> x;
  };
  // A refused pair of keys returns -1 and leaves the order as inserted. Primary 2 sorts x upwards
  // and 3 downwards, and a secondary of 0 is accepted beside a valid primary.
  const Case cases[] = {
      {6, 0, -1, {199, 202, 197, 204, 195, 206}},
      {2, 1, -1, {199, 202, 197, 204, 195, 206}},
      {0, 0, -1, {199, 202, 197, 204, 195, 206}},
      {2, 0, 0, {195, 197, 199, 202, 204, 206}},
      {3, 4, 0, {206, 204, 202, 199, 197, 195}},
      {4, 2, 0, {195, 197, 199, 202, 204, 206}},  // all y equal: the secondary decides
  };
  for (const Case& c : cases) {
    auto t = sixAscending();
    EXPECT_EQ(t->sortMinutiaeEx(c.primary, c.secondary), c.rc) << c.primary << "/" << c.secondary;
    EXPECT_EQ(xs(*t), c.x) << c.primary << "/" << c.secondary;
  }
}

TEST(MinutiaeModel, ExtractorTypesCrossAtOnePairOfFunctions) {
  EXPECT_TRUE(endingFlagFromExtractorType(0));
  EXPECT_FALSE(endingFlagFromExtractorType(1));
  EXPECT_EQ(extractorTypeFromEndingBit(1), 0);
  EXPECT_EQ(extractorTypeFromEndingBit(0), 1);
  Minutiae t(100, 100, 2);
  for (int type : {0, 1}) t.addMinutiae(10, 10, 0, endingFlagFromExtractorType(type), 5);
  // Type i was added as minutia i, so the round trip through the stored bit must give back i.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(extractorTypeFromEndingBit(getBit(t.getMinutiaeTypes(), i)), i);
}

TEST(MinutiaeModel, HistogramBlockGetsItsVersionByte) {
  Minutiae t(100, 100, 1);
  uint8_t values[21];
  for (int i = 0; i < 21; ++i) values[i] = static_cast<uint8_t>(100 + i);
  t.setHistValuesWithoutVersion(values);
  ASSERT_NE(t.getHistValues(), nullptr);
  EXPECT_EQ(t.getHistValues()[0], 1);
  for (int i = 0; i < 21; ++i) EXPECT_EQ(t.getHistValues()[1 + i], 100 + i);
}

// The template owns its capture information; destroying it runs clean under the sanitizers.
TEST(MinutiaeModel, OwnsItsCaptureInformationAndRidges) {
  Minutiae* t = new Minutiae(100, 100, 4);
  // The template keeps ownership of the returned array; the test writes through the pointer but
  // frees only the template.
  FingerprintInfo* info = t->allocateFingerprintInfo(1);
  EXPECT_EQ(info->getXResolution(), 197);
  EXPECT_EQ(info->getYResolution(), 197);
  EXPECT_EQ(info->getImageQuality(), 0);
  info[0] = FingerprintInfo(1, 2, 3, 4, 5, 6, 7);
  EXPECT_EQ(t->getFingerprintInfo()[0].getImpressionType(), 6);
  const IntCouple pts[4] = {{0, 0}, {13 << 10, 0}, {26 << 10, 0}, {39 << 10, 0}};
  for (int i = 0; i < Minutiae::kMaxRidges; ++i) ASSERT_EQ(t->addRidge(4, pts), 0);
  EXPECT_EQ(t->addRidge(4, pts), -1);
  t->addCoreDelta(10, 20, 1, 30);
  delete t;
}

}  // namespace

}  // namespace READER_UNITY_ID
