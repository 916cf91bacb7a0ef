// The 1:N engine's fixed-point lookups, minutia-pair features and the L1N template.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/identification/records/ANSI378TemplateUtils.h"
#include "engine/identification/records/QFXANSI2Pairs.h"
#include "engine/identification/records/QFXOneToN.h"
#include "engine/identification/records/QFXOneToNLookups.h"
#include "engine/imgmath/QFXNumeric.h"
#include "engine/tests/identification/records_test_support.h"

namespace READER_UNITY_ID {

using namespace recordstest;

int64_t RoundHalfAway(double v) {
  const int64_t m = QFX::TruncToInt<int32_t>(std::floor(std::fabs(v) + 0.5));
  return v < 0 ? -m : m;
}

// Loads values row by row. Their number must be a multiple of cols, since the row count is rounded
// down while the loop writes each value.
template <class T>
void Fill(QFXMatrix<T>* m, unsigned cols, const std::vector<int>& values) {
  m->Init(cols, unsigned(values.size() / cols), nullptr);
  for (size_t i = 0; i < values.size(); ++i) m->real[i] = static_cast<T>(values[i]);
}

// Features of a single pair.
struct One {
  FeatIndex f;
  MPairFeat m;
};

// Runs feature extraction on a single pair, given as one row of x1, y1, x2, y2 and one row of two
// angles. Angles are in units of 256 to the full turn, so 64 is 90 degrees. A failed extraction is
// reported, and the caller still gets the struct that started zeroed.
One Pair(QFXANSI2Pairs& p, int x1, int y1, int x2, int y2, int t1, int t2, bool truncate) {
  QFXMatrix<unsigned short> c;
  QFXMatrix<short> a;
  Fill(&c, 4, {x1, y1, x2, y2});
  Fill(&a, 2, {t1, t2});
  One o{};
  EXPECT_EQ(p.ExtractFeatures(&c, &a, &o.f, &o.m, truncate), 0);
  return o;
}

// A record of n minutiae on a jittered 35-pixel grid, all inside 0..749.
Bytes DenseRecord(uint32_t n) {
  // The jitter adds at most 10 in x and 8 in y, less than the 35-pixel step, so no two points
  // coincide. With 200 minutiae the largest x is at most 15 + 525 + 10 = 550, and y stays lower.
  // Angles are stored in steps of 2 degrees, hence the modulus of 180.
  ViewSpec v;
  for (uint32_t i = 0; i < n; ++i)
    v.minutiae.push_back({1, 15 + (i % 16) * 35 + (i * 13) % 11, 15 + (i / 16) * 35 + (i * 7) % 9,
                          (i * 37) % 180, 50});
  return AnsiRecord({v});
}

TEST(OneToNLookups, TablesFollowTheirRules) {
  for (int d = -180; d <= 180; ++d) EXPECT_EQ(PreCalAng[d + 180], RoundHalfAway(d * 256.0 / 360.0)) << d;
  // The engine converts degrees by arithmetic; the table holds the same directions.
  for (int d = -180; d < 180; ++d) EXPECT_EQ(PreCalAng[d + 180], pairAngleFromDegrees(Degrees{d}).units) << d;
  const double pi = 3.14159265358979323846;
  // A quarter turn, units 0 to 64, scaled by 1024.
  for (int i = 0; i <= 64; ++i)
    EXPECT_EQ(PreCalSin[i], RoundHalfAway(std::sin(i * 2 * pi / 256) * 1024)) << i;
  // The entries are tangents at the half steps, the borders between neighbouring angle units. The
  // first is tan(0.5 unit) * 1024 = 12.57, stored as 13: a smaller ratio is nearer to unit 0 than
  // to unit 1. The table stops at 63.5 units, short of the quarter turn where the tangent has no
  // value.
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(PreCalTan[i], uint32_t(RoundHalfAway(std::tan((i + 0.5) * 2 * pi / 256) * 1024))) << i;
  EXPECT_EQ(PreCalAng[180 + 45], 32);
  EXPECT_FLOAT_EQ(DistBins[29], 300.0f);
  uint8_t bin = 0;
  GetDistIndex(18.75f, &bin);
  EXPECT_EQ(bin, 0);
  // A distance above the last bin value of 300 is held at bin 29 and does not index past the
  // table.
  GetDistIndex(301.0f, &bin);
  EXPECT_EQ(bin, 29);
  EXPECT_EQ(Round(-2.5f), -3);
  EXPECT_EQ(Round(2.5f), 3);
}

TEST(OneToNLookups, PublishedCases) {
  // Roots carry ten fractional bits: 90000 gives 300 * 1024 = 307200. The inexact roots listed
  // land on the next integer up, as sqrt(2) * 1024 = 1448.15 gives 1449, so a version that rounds
  // to nearest would change them.
  const uint32_t sq[][2] = {{0, 0},        {1, 1024},      {2, 1449},      {3, 1774},
                            {100, 10240},  {222, 15258},   {225, 15360},   {90000, 307200}};
  for (const auto& c : sq) EXPECT_EQ(newton_sqrt(c[0]), c[1]) << c[0];
  uint32_t root = 0;
  EXPECT_EQ(LookupSqrt(2, &root), 1449u);
  EXPECT_EQ(root, 1449u);
  // The first argument is y and the second x. The half turn has two forms: 128 when y is zero, but
  // -128 when approached from negative y. In eight signed bits both are -128.
  const int at[][3] = {{0, 5, 0}, {5, 0, 64}, {0, -5, 128}, {-5, 0, -64}, {-1, -1000, -128},
                       {1, 1, 32}, {-1, 1, -32}};
  for (const auto& c : at) EXPECT_EQ(LookupATan2(c[0], c[1], nullptr), c[2]) << c[0] << "," << c[1];
  // Rows are angle, cosine, sine, the last two scaled by 1024. Both forms of the half turn must
  // give the same answer.
  const int cs[][3] = {{64, 0, 1024}, {-32, 724, -724}, {128, -1024, 0}, {-128, -1024, 0}, {0, 1024, 0}};
  for (const auto& c : cs) {
    int16_t cosine = 0, sine = 0;
    LookupCosSin(int16_t(c[0]), &cosine, &sine);
    EXPECT_EQ(cosine, c[1]) << c[0];
    EXPECT_EQ(sine, c[2]) << c[0];
  }
  uint32_t h = 0;
  QFXOneToN::GetHashIdx(FeatIndex{29, 59, 59, 0}, &h);
  // The key is distance bin * 4096 + first angle bin * 64 + second angle bin: 118784 + 3776 + 59.
  // With 30 distance bins and 60 angle bins this is the largest key.
  EXPECT_EQ(h, 122619u);

  MPairFeatParam p;
  uint32_t eight[8];
  ASSERT_EQ(QFXOneToN::GetHashIdxsForARegion(FeatIndex{29, 59, 0, 0}, p, eight), 0);
  EXPECT_EQ(eight[0], 29u * 4096 + 59 * 64 + 0);
  EXPECT_EQ(eight[1], 29u * 4096 + 59 * 64 + 1);
  EXPECT_EQ(eight[2], 29u * 4096 + 0 * 64 + 0);  // 59 + 1 wraps
  // The region takes each bin and its upper neighbour. Distance bin 30 does not exist, so the
  // distance is held at 29 and the second half repeats the first, while angle bins wrap from 59 to
  // 0.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(eight[4 + i], eight[i]);
  // Six choices on each of three axes, from two below the centre to three above: 6 * 6 * 6 = 216
  // keys.
  std::vector<uint32_t> region(216);
  ASSERT_EQ(QFXOneToN::GetHashIdxsForARegion(FeatIndex{0, 0, 0, 0}, p, 3, 3, 3, region.data(), 216), 0);
  // Around bin 0 the two lower distances are held at 0, giving repeated keys, while the two lower
  // angles wrap to 58 and 59.
  const int dist[] = {0, 0, 0, 1, 2, 3}, ang[] = {58, 59, 0, 1, 2, 3};
  for (int d = 0; d < 6; ++d)
    for (int a = 0; a < 6; ++a)
      for (int b = 0; b < 6; ++b)
        EXPECT_EQ(region[d * 36 + a * 6 + b], uint32_t(dist[d] * 4096 + ang[a] * 64 + ang[b]));
  // One slot short of 216 is refused.
  EXPECT_EQ(QFXOneToN::GetHashIdxsForARegion(FeatIndex{0, 0, 0, 0}, p, 3, 3, 3, region.data(), 215), -1);

  uint16_t x = 0, y = 0, entry = 0;
  // An x of 700 is held at 511. Masking to nine bits would give 188 and file the pair under a
  // distant place.
  UnpackSecFeatHash(GetSecFeatHash(700, 20, 5), &x, &y, &entry);
  EXPECT_EQ(x, 511);
  EXPECT_EQ(y, 20);
  EXPECT_EQ(entry, 5);
  int16_t m1[] = {5, 1, 4, 2}, m2[] = {-3, -2}, m3[] = {7, -1, 3};
  // An even count takes the mean of the middle two: 1, 2, 4, 5 gives (2 + 4) / 2 = 3. The next
  // case, -2.5, drops its fraction towards zero and gives -2.
  EXPECT_EQ(QFXOneToN::GetMedian(m1, 4), 3);
  EXPECT_EQ(QFXOneToN::GetMedian(m2, 2), -2);
  EXPECT_EQ(QFXOneToN::GetMedian(m3, 3), 3);
  // The direction is stored with 128 added, so -1 becomes 127 and the range -128 to 127 fits 0 to
  // 255 without a sign. Below it lie ten bits of x and ten of y.
  EXPECT_EQ(PackSecFeat(-1, 3, 4), 127u * (1u << 20) + 3 * 1024 + 4);
  EXPECT_EQ(PackSecFeat(-128, 0, 0) >> 20, 0u);
  EXPECT_EQ(PackSecFeat(127, 0, 0) >> 20, 255u);
  int8_t dir = 0;
  UnpackSecFeat(PackSecFeat(-77, 1023, 9), &dir, &x, &y);
  EXPECT_EQ(dir, -77);
  EXPECT_EQ(x, 1023);
  EXPECT_EQ(y, 9);
  int16_t rot = 0, dx = 0, dy = 0;
  UnpackVoteEntryDeltas(PackVoteEntryDeltas(-128, -300, 300), &rot, &dx, &dy);
  EXPECT_EQ(rot, -128);
  EXPECT_EQ(dx, -300);
  EXPECT_EQ(dy, 300);
}

TEST(PairFeatures, LengthBandAndNeighbourExpansion) {
  QFXANSI2Pairs p;
  QFXMatrix<unsigned short> xy, edges, pairs, coords;
  QFXMatrix<short> angles, pairAngles;
  // Point 0 is 10, 300 and 301 pixels from points 1, 2 and 3. Among those neighbours, 1 and 2 are
  // about 300.2 apart, 2 and 3 about 425, and 1 and 3 are 291 apart.
  Fill(&xy, 2, {100, 100, 110, 100, 100, 400, 401, 100});
  Fill(&angles, 1, {1, 2, 3, 4});
  Fill(&edges, 2, {0, 1, 0, 2, 0, 3});
  ASSERT_EQ(p.GetExpandedList(&xy, &angles, &edges, &pairs, &coords, &pairAngles), 0);
  // 10 and 300 px kept, 301 px dropped; of vertex 0's neighbour pairs only (1, 3) is in band.
  ASSERT_EQ(pairs.rows, 3u);
  const unsigned short want[] = {0, 1, 0, 2, 1, 3};
  EXPECT_TRUE(std::equal(want, want + 6, pairs.real));
  // Each coordinate row holds x1, y1, x2, y2, so this is x2 of the third pair, taken from point 3;
  // the angle below is that point's too.
  EXPECT_EQ(coords.real[4 * 2 + 2], 401);
  EXPECT_EQ(pairAngles.real[2 * 2 + 1], 4);

  // Under two rows the walk is skipped; only vertex 0 is paired, and it has no smaller neighbour.
  Fill(&edges, 2, {0, 1});
  ASSERT_EQ(p.GetExpandedList(&xy, &angles, &edges, &pairs, &coords, &pairAngles), 0);
  EXPECT_EQ(pairs.rows, 1u);

  // A vertex of 101 neighbours fails the step instead of overrunning its buffer.
  std::vector<int> many, manyXY, manyAngles;
  for (int i = 0; i <= 101; ++i) {
    manyXY.push_back(10 + 5 * i);
    manyXY.push_back(10 + (i * i) % 300);
    manyAngles.push_back(0);
  }
  // A star: vertex 0 is joined to each of the other 101 points, which puts the excess of
  // neighbours on that vertex.
  for (int i = 1; i <= 101; ++i) many.insert(many.end(), {0, i});
  Fill(&xy, 2, manyXY);
  Fill(&angles, 1, manyAngles);
  Fill(&edges, 2, many);
  EXPECT_EQ(p.GetExpandedList(&xy, &angles, &edges, &pairs, &coords, &pairAngles), 4);
}

TEST(PairFeatures, BinsDirectionsAndOrder) {
  QFXANSI2Pairs p;
  struct Case {
    int length;
    int rounded, truncated;
  } cases[] = {{10, 0, 0}, {14, 0, 0}, {15, 1, 0}, {300, 29, 29}};
  // Bins are 10 pixels wide and start at length 10. A length of 15 is half a bin up, (15 - 10) /
  // 10 = 0.5, so rounding gives bin 1 and truncation bin 0.
  for (const Case& c : cases) {
    EXPECT_EQ(Pair(p, 100, 100, 100 + c.length, 100, 0, 0, false).f.dist, c.rounded) << c.length;
    EXPECT_EQ(Pair(p, 100, 100, 100 + c.length, 100, 0, 0, true).f.dist, c.truncated) << c.length;
  }
  // Horizontal pair: direction 0 from 1 to 2, -128 back. Relative angles 10 and -10: equal
  // magnitude, so minutia 2 comes first.
  One o = Pair(p, 100, 100, 200, 100, 10, 118, false);
  EXPECT_EQ(o.m.direction, -128);
  EXPECT_EQ(o.m.x, 150);
  EXPECT_EQ(o.m.y, 100);
  // Fixed-point form of 30 + d * 60 / 256, since 2^20 / 4369 is about 240 and 240 / 1024 is 60 /
  // 256. For -10 the quotient is -2400; adding 512 and shifting gives -2, so bin 28. For +10 it
  // gives 2, so bin 32.
  const int binMinus10 = 30 + (((-10 * (1 << 20)) / 4369 + 512) >> 10);
  const int binPlus10 = 30 + (((10 * (1 << 20)) / 4369 + 512) >> 10);
  EXPECT_EQ(o.f.angle1, binMinus10);
  EXPECT_EQ(o.f.angle2, binPlus10);
  // The minutia whose angle is closer to the line between them comes first, and the direction
  // points from it to the other. Seen from minutia 2 the line runs at -128, so 120 becomes 248,
  // which is -8 and beats 10.
  o = Pair(p, 100, 100, 200, 100, 10, 120, false);  // r1 = 10, r2 = -8
  EXPECT_EQ(o.m.direction, -128);
  o = Pair(p, 100, 100, 200, 100, 5, 118, false);  // r1 = 5, r2 = -10
  EXPECT_EQ(o.m.direction, 0);
  EXPECT_EQ(o.f.angle1, 30 + (((5 * (1 << 20)) / 4369 + 512) >> 10));
  // y grows downwards: a pair going up the image points at +64.
  EXPECT_EQ(Pair(p, 100, 200, 100, 100, 64, 64, false).m.direction, 64);

  // The length is in the fixed-point form of newton_sqrt: 307200 is 300 pixels. The two angles are
  // binned in the order given, with no swap here.
  PriFeat pf{307200, 10, -10, 1, 0};
  FeatIndex f{};
  p.GetIndicesByPriFeatures(pf, &f, false);
  EXPECT_EQ(f.dist, 29);
  EXPECT_EQ(f.angle1, binPlus10);
  EXPECT_EQ(f.angle2, binMinus10);
}

TEST(PairFeatures, MinutiaeOfTheRecord) {
  QFXANSI2Pairs p;
  QFXMatrix<unsigned short> xy;
  QFXMatrix<short> angles;
  ViewSpec v;
  // Coordinates of 750 are dropped and 749 kept, which removes two of the seven. The two minutiae
  // at (40, 40) merge into one, leaving four, sorted by x and then y.
  v.minutiae = {{1, 749, 10, 0, 0}, {1, 750, 20, 0, 0}, {1, 30, 749, 0, 0}, {1, 30, 750, 0, 0},
                {1, 40, 40, 10, 0}, {2, 40, 40, 179, 0}, {1, 5, 5, 45, 0}};
  const Bytes r = AnsiRecord({v});
  ASSERT_EQ(p.ExtractANSITemplate(r.data(), r.size(), &xy, &angles), 0);
  ASSERT_EQ(xy.rows, 4u);
  const unsigned short want[] = {5, 5, 30, 749, 40, 40, 749, 10};
  EXPECT_TRUE(std::equal(want, want + 8, xy.real));
  EXPECT_EQ(angles.real[0], 64);   // 90 degrees
  // 179 steps of 2 degrees is 358, the same as -2 degrees; -2 * 256 / 360 = -1.42 rounds to -1.
  EXPECT_EQ(angles.real[2], -1);   // the later of the two at (40, 40): 358 degrees
  EXPECT_EQ(p.ExtractANSITemplate(r.data(), r.size() - 1, &xy, &angles), 3);

  MPairFeatParam param;
  // Must be set first: with the default of 0 pairs the calls below would fail with 1 and say
  // nothing about the records.
  param.maxPairs = 100;
  p.SetMPairFeatParam(param);
  uint32_t count = 0;
  FeatIndex* fi = nullptr;
  MPairFeat* mf = nullptr;
  ViewSpec few;
  // The point at (800, 800) is outside the range and dropped, so two minutiae remain, too few to
  // go on.
  few.minutiae = {{1, 10, 10, 0, 0}, {1, 100, 10, 0, 0}, {1, 800, 800, 0, 0}};
  const Bytes two = AnsiRecord({few});
  EXPECT_EQ(p.ANSI2Pairs(two.data(), two.size(), &count, &fi, &mf, false), 4);
  ViewSpec line;
  // Four points with x equal to y lie on one line, which is refused with the same status as too
  // few points.
  line.minutiae = {{1, 10, 10, 0, 0}, {1, 20, 20, 0, 0}, {1, 30, 30, 0, 0}, {1, 60, 60, 0, 0}};
  const Bytes onLine = AnsiRecord({line});
  EXPECT_EQ(p.ANSI2Pairs(onLine.data(), onLine.size(), &count, &fi, &mf, false), 4);
  EXPECT_EQ(p.ANSI2Pairs(nullptr, 0, &count, &fi, &mf, false), 3);
  Bytes noMagic = r;
  noMagic[0] = 'X';
  EXPECT_EQ(p.ANSI2Pairs(noMagic.data(), noMagic.size(), &count, &fi, &mf, false), 3);
}

TEST(PairFeatures, PoolsAndTheSecondaryForms) {
  const Bytes a = AnsiExample();
  QFXANSI2Pairs p;
  uint32_t count = 0;
  FeatIndex* fi = nullptr;
  MPairFeat* mf = nullptr;
  EXPECT_EQ(p.ANSI2Pairs(a.data(), a.size(), &count, &fi, &mf, false), 1);  // max pairs 0
  MPairFeatParam param;
  param.maxPairs = 500;
  p.SetMPairFeatParam(param);
  ASSERT_EQ(p.ANSI2Pairs(a.data(), a.size(), &count, &fi, &mf, false), 0);
  ASSERT_GT(count, 0u);
  // The returned arrays lie in the extractor's own pools and would be reused after the frees
  // below, so the features and keys are copied out first.
  const std::vector<MPairFeat> features(mf, mf + count);
  const std::vector<uint32_t> keys = [&] {
    std::vector<uint32_t> k;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t h = 0;
      QFXOneToN::GetHashIdx(fi[i], &h);
      k.push_back(h);
    }
    return k;
  }();
  // Shows that the limit of 500 did not cut the list, so count is the record's full number of
  // pairs and can serve as the exact pool size.
  ASSERT_LT(count, 500u);
  // Pools sized for exactly these pairs: without freeing them a second extraction finds no room.
  p.FreeFeatIndex();
  p.FreeMPairFeat();
  param.maxPairs = static_cast<uint16_t>(count);
  p.SetMPairFeatParam(param);
  uint32_t again = 0;
  ASSERT_EQ(p.ANSI2Pairs(a.data(), a.size(), &again, &fi, &mf, false), 0);
  EXPECT_EQ(again, count);
  EXPECT_EQ(p.ANSI2Pairs(a.data(), a.size(), &again, &fi, &mf, false), 1);
  p.FreeFeatIndex();
  p.FreeMPairFeat();

  CMemPool secondary;
  // In this form the secondary features go to a pool owned by the caller, which is why just the
  // index pool is freed afterwards. The packed call further down draws on the same pool without a
  // free in between, so its 500 elements must hold both results.
  ASSERT_TRUE(secondary.Create(sizeof(SecFeat) * 500, sizeof(SecFeat)));
  SecFeat* sf = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(p.ANSI2Pairs(a.data(), a.size(), 77, &n, &fi, &sf, &secondary, false), 0);
  ASSERT_EQ(n, count);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(sf[i].key, GetSecFeatHash(features[i].x, features[i].y, 77));
    EXPECT_EQ(sf[i].direction, features[i].direction);
    // Extraction fills the entries but links none of them; next stays null.
    EXPECT_EQ(sf[i].next, nullptr);
  }
  p.FreeFeatIndex();

  // The packed minutiae of the same record (all within 511) give the same pairs.
  unsigned char* packed = nullptr;
  uint32_t size = 0;
  unsigned char stripped[2048];
  uint32_t strippedLength = 0;
  // Same record by another route: strip it, pack it, then extract pairs. Keys and directions must
  // match one by one, so the order of the pairs has to agree as well.
  ASSERT_EQ(StripANSITemplate(a.data(), 343, stripped, sizeof stripped, &strippedLength), 0);
  ASSERT_EQ(ANSI378ToPacked(stripped, strippedLength, &packed, &size), 0);
  ASSERT_EQ(p.Packed2Pairs(packed, size, &n, &fi, &mf, false), 0);
  ASSERT_EQ(n, count);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t h = 0;
    QFXOneToN::GetHashIdx(fi[i], &h);
    EXPECT_EQ(h, keys[i]);
    EXPECT_EQ(mf[i].direction, features[i].direction);
  }
  p.FreeFeatIndex();
  p.FreeMPairFeat();
  ASSERT_EQ(p.Packed2Pairs(packed, size, 3, &n, &fi, &sf, &secondary, false), 0);
  EXPECT_EQ(n, count);
  // The index pool is still full from the call above, so a status of 3 and not 1 shows that the
  // input is checked before memory is requested.
  EXPECT_EQ(p.Packed2Pairs(packed, size - 1, &n, &fi, &mf, false), 3);
  std::free(packed);

  // The pool itself: element multiples of 4 bytes, null when full.
  CMemPool pool;
  // Room for four elements of four bytes. After three are taken a request for two fails, and Free
  // makes all four available again.
  ASSERT_TRUE(pool.Create(16, 4));
  EXPECT_NE(pool.GetMemory(3), nullptr);
  EXPECT_EQ(pool.GetMemory(2), nullptr);
  pool.Free();
  EXPECT_NE(pool.GetMemory(4), nullptr);
  CMemPool odd;
  // Create accepts the six-byte element; the refusal comes when memory is requested.
  ASSERT_TRUE(odd.Create(12, 6));
  EXPECT_EQ(odd.GetMemory(1), nullptr);
}

TEST(PairFeatures, RowOperationsSortStablyAndKeepTheLastOfEachRun) {
  auto values = [](const QFXMatrix<unsigned short>& m) {
    return std::vector<int>(m.real, m.real + size_t(m.rows) * m.cols);
  };
  // The rows are (3,1), (1,2), (3,1), (1,1), (2,0). The repeated (3,1) carries entries 14 and 10,
  // in falling order, so sorting by entry and keeping the input order give different results.
  const std::vector<int> rows = {3, 1, 1, 2, 3, 1, 1, 1, 2, 0}, entries = {14, 11, 10, 13, 12};
  QFXMatrix<unsigned short> r, ix;
  // Sorting hands back the old row numbers; equal rows keep their order whatever the index holds.
  Fill(&r, 2, rows);
  Fill(&ix, 1, entries);
  ASSERT_EQ(QFXANSI2Pairs::SortRowsByFirst2Cols(&r, &ix), 0);
  EXPECT_EQ(values(r), (std::vector<int>{1, 1, 1, 2, 2, 0, 3, 1, 3, 1}));
  EXPECT_EQ(values(ix), (std::vector<int>{3, 1, 4, 0, 2}));
  // Unique rows sort ties by the index entry and keep the last of each run, with its entry.
  Fill(&r, 2, rows);
  Fill(&ix, 1, entries);
  ASSERT_EQ(QFXANSI2Pairs::UniqueRows(&r, &ix), 0);
  EXPECT_EQ(values(r), (std::vector<int>{1, 1, 1, 2, 2, 0, 3, 1}));
  // For (3,1) the entries sort to 10, 14 and the last one, 14, survives, although its row came
  // first in the input.
  EXPECT_EQ(values(ix), (std::vector<int>{13, 11, 12, 14}));
  Fill(&r, 2, rows);
  ASSERT_EQ(QFXANSI2Pairs::UniqueRows(&r), 0);
  EXPECT_EQ(values(r), (std::vector<int>{1, 1, 1, 2, 2, 0, 3, 1}));

  QFXMatrix<unsigned short> wide, shortIndex;
  Fill(&wide, 3, {1, 2, 3});
  Fill(&r, 2, rows);
  Fill(&shortIndex, 1, {1, 2});
  // Both operations share one contract: a null matrix, a width other than two as here, or an index
  // with fewer rows than the matrix returns -1 and leaves the rows as they were.
  for (auto* op : {&QFXANSI2Pairs::SortRowsByFirst2Cols, &QFXANSI2Pairs::UniqueRows}) {
    EXPECT_EQ(op(nullptr, nullptr), -1);
    EXPECT_EQ(op(&wide, nullptr), -1);
    EXPECT_EQ(op(&r, &shortIndex), -1);
  }
  EXPECT_EQ(values(r), rows);
}

TEST(L1NTemplate, ConversionOfThePublishedRecord) {
  const Bytes a = AnsiExample();
  // The buffers start with different fill bytes, so equal results show that each of the 8 + 8 *
  // 250 = 2008 bytes was written. The 16 extra bytes reveal a write past that end.
  std::vector<unsigned char> t1(8 + 8 * 250 + 16, 0xEE), t2(t1.size(), 0x11);
  uint16_t s1 = 0, s2 = 0;
  ASSERT_EQ(QFXOneToN::ConvertANSI(a.data(), a.size(), 0xA1B2C3D4, 250, t1.data(), t1.size(), &s1), 0);
  ASSERT_EQ(QFXOneToN::ConvertANSI(a.data(), a.size(), 0xA1B2C3D4, 250, t2.data(), t2.size(), &s2), 0);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(std::vector<unsigned char>(t1.begin(), t1.begin() + 2008),
            std::vector<unsigned char>(t2.begin(), t2.begin() + 2008));
  const uint16_t count = uint16_t(t1[4] | t1[5] << 8);
  EXPECT_GT(count, 0);
  // The reported size covers the pairs present, while the zero fill runs on to the full 2008
  // bytes. Header numbers are little-endian, so the id's low byte 0xD4 comes first.
  EXPECT_EQ(s1, 8 + 8 * count);
  EXPECT_EQ(t1[0], 0xD4);
  EXPECT_EQ(t1[3], 0xA1);
  EXPECT_EQ(t1[6], 1);
  EXPECT_EQ(t1[7], 0);
  EXPECT_TRUE(std::all_of(t1.begin() + s1, t1.begin() + 2008, [](unsigned char c) { return c == 0; }));
  EXPECT_EQ(t1[2008], 0xEE);  // nothing past 8 + 8 x max pairs

  L1NTplHdr h{};
  const unsigned char* pairs = nullptr;
  ASSERT_EQ(QFXOneToN::ReadL1NTemplate(t1.data(), s1, &h, &pairs), 0);
  EXPECT_EQ(h.count, count);
  for (uint32_t i = 0; i < count; ++i) {
    L1NTplData pair{};
    EXPECT_TRUE(QFXOneToN::GetL1NPair(pairs, h.count, i, pair));
    EXPECT_LE(pair.hashIdx, 122619u);
  }
  Bytes v2(t1.begin(), t1.begin() + s1);
  v2[6] = 2;
  EXPECT_EQ(QFXOneToN::ReadL1NTemplate(v2.data(), v2.size(), &h, &pairs), 3);
  // The buffer is long enough for 3001 pairs, so the refusal comes from the limit of 3000 and not
  // from missing bytes. The same buffer then passes with a count of 3000, and fails again when the
  // length is one byte short.
  Bytes big(8 + 8 * 3001, 0);
  big[4] = 3001 & 0xFF;
  big[5] = 3001 >> 8;
  big[6] = 1;
  EXPECT_EQ(QFXOneToN::ReadL1NTemplate(big.data(), big.size(), &h, &pairs), 3);
  big[4] = 3000 & 0xFF;
  big[5] = 3000 >> 8;
  EXPECT_EQ(QFXOneToN::ReadL1NTemplate(big.data(), big.size(), &h, &pairs), 0);
  EXPECT_EQ(QFXOneToN::ReadL1NTemplate(big.data(), 8 + 8 * 3000 - 1, &h, &pairs), 3);

  EXPECT_EQ(QFXOneToN::ConvertANSI(a.data(), a.size(), 1, 0, t1.data(), t1.size(), &s1), 1);
  // Capacity is measured against the maximum, 8 + 8 * 250 = 2008, so 2007 is refused whatever
  // number of pairs the record yields.
  EXPECT_EQ(QFXOneToN::ConvertANSI(a.data(), a.size(), 1, 250, t1.data(), 2007, &s1), 3);
  Bytes wrong = a;
  wrong[1] = 'X';
  std::fill(t2.begin(), t2.end(), 0x11);
  EXPECT_EQ(QFXOneToN::ConvertANSI(wrong.data(), wrong.size(), 1, 250, t2.data(), t2.size(), &s1), 3);
  // A rejected record leaves the output alone, without even the zero fill.
  EXPECT_EQ(t2[0], 0x11);
  // The form taking three records accepts null for the second and third, and must then give the
  // same template as the single-record call.
  const unsigned char* three[3] = {a.data(), nullptr, nullptr};
  const uint64_t lengths[3] = {a.size(), 0, 0};
  ASSERT_EQ(QFXOneToN::ConvertANSI(three, lengths, 0xA1B2C3D4, 250, t2.data(), t2.size(), &s2), 0);
  EXPECT_EQ(std::vector<unsigned char>(t2.begin(), t2.begin() + 2008),
            std::vector<unsigned char>(t1.begin(), t1.begin() + 2008));
  unsigned char* triplet = nullptr;
  EXPECT_EQ(QFXOneToN::CreateANSITriplet(three, &triplet), 0);
  QFXOneToN::FreeL1NTemplate(nullptr);
}

// Checks which pairs survive the limit: the first 250 candidates in (a, b) order, not a choice by
// quality. The steps are run by hand, cut at 250, and compared entry by entry with the converted
// template.
TEST(L1NTemplate, MaxPairsCutsTheCandidateList) {
  const Bytes r = DenseRecord(200);
  // The candidate pairs in (a, b) order, through the steps themselves.
  QFXANSI2Pairs steps;
  QFXMatrix<unsigned short> xy, edges, pairs, coords;
  QFXMatrix<short> angles, pairAngles;
  ASSERT_EQ(steps.ExtractANSITemplate(r.data(), r.size(), &xy, &angles), 0);
  ASSERT_EQ(steps.GetDTList(&xy, &edges), 0);
  ASSERT_EQ(steps.GetExpandedList(&xy, &angles, &edges, &pairs, &coords, &pairAngles), 0);
  // Well over 250 candidates are needed, or the cut would not be exercised.
  ASSERT_GE(coords.rows, 600u);
  // Strictly rising order by first and then second index, which also rules out repeated pairs. The
  // index 2 * i - 1 is the second member of the previous row.
  for (unsigned i = 1; i < pairs.rows; ++i)
    EXPECT_TRUE(pairs.real[2 * (i - 1)] < pairs.real[2 * i] ||
                (pairs.real[2 * (i - 1)] == pairs.real[2 * i] && pairs.real[2 * i - 1] < pairs.real[2 * i + 1]));
  // Resize takes columns before rows. The cut comes before feature extraction, since the arrays
  // below have room for 250 results.
  coords.Resize(4, 250);
  pairAngles.Resize(2, 250);
  std::vector<FeatIndex> fi(250);
  std::vector<MPairFeat> mf(250);
  ASSERT_EQ(steps.ExtractFeatures(&coords, &pairAngles, fi.data(), mf.data(), false), 0);

  std::vector<unsigned char> tpl(2008);
  uint16_t size = 0;
  ASSERT_EQ(QFXOneToN::ConvertANSI(r.data(), r.size(), 9, 250, tpl.data(), tpl.size(), &size), 0);
  EXPECT_EQ(size, 2008);
  const unsigned char* p = nullptr;
  L1NTplHdr h{};
  ASSERT_EQ(QFXOneToN::ReadL1NTemplate(tpl.data(), size, &h, &p), 0);
  ASSERT_EQ(h.count, 250);
  for (uint32_t i = 0; i < 250; ++i) {
    uint32_t hash = 0;
    QFXOneToN::GetHashIdx(fi[i], &hash);
    L1NTplData d{};
    EXPECT_TRUE(QFXOneToN::GetL1NPair(p, h.count, i, d));
    EXPECT_EQ(d.hashIdx, hash) << i;
    // The second word of each entry packs the pair's direction with its midpoint.
    EXPECT_EQ(d.secFeat, PackSecFeat(mf[i].direction, mf[i].x, mf[i].y)) << i;
  }
}

}  // namespace READER_UNITY_ID
