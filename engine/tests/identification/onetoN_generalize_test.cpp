// Generalisation of a finger's instances into one L1N template.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/identification/records/QFXOneToN.h"
#include "engine/identification/records/QFXOneToNLookups.h"
#include "engine/tests/identification/records_test_support.h"

namespace READER_UNITY_ID {

namespace {

using recordstest::Bytes;

// The shift is added after the draw, so one seed gives the same layout and angles at any offset. x
// and y are drawn in separate declarations to fix their order. With positions from 40 up, the
// small negative shifts used here stay above zero.
Bytes Finger(uint32_t seed, int dx = 0, int dy = 0) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> pos(40, 420), angle(0, 179);
  recordstest::ViewSpec v;
  for (int i = 0; i < 40; ++i) {
    const uint32_t x = pos(rng), y = pos(rng);
    v.minutiae.push_back({1, uint32_t(int(x) + dx), uint32_t(int(y) + dy), angle(rng), 60});
  }
  return recordstest::AnsiRecord({v});
}

// Records in 512-byte slots, as the database stores them.
Bytes Slots(const std::vector<Bytes>& records) {
  // Each record starts at a multiple of 512 and the rest of its slot is zero, so the reader has to
  // take the record's length from the record itself.
  Bytes s(512 * records.size(), 0);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_LE(records[i].size(), 512u);
    std::memcpy(s.data() + 512 * i, records[i].data(), records[i].size());
  }
  return s;
}

uint32_t Le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The accessors read the template in place: the count at offset 4, then 8 bytes per pair, the hash
// index first and the packed word second.
struct Result {
  int rc;
  uint16_t size;
  Bytes tpl;
  uint32_t count() const { return tpl[4] | tpl[5] << 8; }
  uint32_t hash(uint32_t i) const { return Le32(&tpl[8 + 8 * i]); }
  uint32_t word(uint32_t i) const { return Le32(&tpl[12 + 8 * i]); }
};

Result Generalize(const std::vector<Bytes>& records, uint16_t strength, uint16_t degrees = 180) {
  const Bytes s = Slots(records);
  // 2008 bytes are 8 + 8 * 250, the most the generalised template can take. The 0xEE filling lets
  // a test see whether the output was touched.
  Result r{0, 0, Bytes(2008, 0xEE)};
  r.rc = QFXOneToN::GeneralizeANSI(s.data(), s.size(), 512, static_cast<uint32_t>(records.size()),
                                   0xABCD, 500, 250, degrees, strength, r.tpl.data(), r.tpl.size(),
                                   &r.size);
  return r;
}

// The conversion of a record, all its pairs in extraction order.
Result Converted(const Bytes& record) {
  Result r{0, 0, Bytes(8 + 8 * 500, 0)};
  r.rc = QFXOneToN::ConvertANSI(record.data(), record.size(), 0xABCD, 500, r.tpl.data(),
                                r.tpl.size(), &r.size);
  return r;
}

TEST(OneToNGeneralize, SingleAndIdenticalInstances) {
  const Bytes a = Finger(5);
  const Result all = Converted(a);
  ASSERT_EQ(all.rc, 0);
  // The finger must yield more than 250 pairs, or the cut to the per-user limit would not be
  // exercised below.
  ASSERT_GT(all.count(), 250u);

  // With strength 2 a pair must occur in two instances, which a single record can't offer. The
  // call still succeeds and gives a bare 8-byte header with tag and version.
  Result none = Generalize({a}, 2);
  ASSERT_EQ(none.rc, 0);
  EXPECT_EQ(none.size, 8);
  EXPECT_EQ(none.count(), 0u);
  EXPECT_EQ(Le32(&none.tpl[0]), 0xABCDu);
  EXPECT_EQ(none.tpl[6], 1);

  // Strength 1: record 0's pairs in key order, cut to 250.
  Result one = Generalize({a}, 1);
  ASSERT_EQ(one.rc, 0);
  ASSERT_EQ(one.count(), 250u);
  EXPECT_EQ(one.size, 8 + 8 * 250);
  // These are the first 250 pairs of the conversion as they stand, without the sorting that the
  // three-record case below needs.
  EXPECT_EQ(std::memcmp(&one.tpl[8], &all.tpl[8], 8 * 250), 0);

  // Three identical records: every pair confirmed, in ascending hash index.
  Result three = Generalize({a, a, a}, 2);
  ASSERT_EQ(three.rc, 0);
  ASSERT_EQ(three.count(), 250u);
  std::vector<std::pair<uint32_t, uint32_t>> reference;
  for (uint32_t i = 0; i < all.count(); ++i) reference.push_back({all.hash(i), all.word(i)});
  // The sort is stable, so pairs with the same hash index keep their extraction order, which is
  // the order expected of the generalised template.
  std::stable_sort(reference.begin(), reference.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (uint32_t i = 0; i < 250; ++i) {
    EXPECT_EQ(three.hash(i), reference[i].first) << i;
    EXPECT_EQ(three.word(i), reference[i].second) << i;
  }
}

TEST(OneToNGeneralize, MovedCopyAlignsAndConfirms) {
  const Bytes a = Finger(9);
  const Bytes moved = Finger(9, 20, 10);
  const Result same = Generalize({a, a}, 2);
  const Result shifted = Generalize({a, moved}, 2);
  ASSERT_EQ(same.rc, 0);
  ASSERT_EQ(shifted.rc, 0);
  EXPECT_GT(shifted.count(), 200u);
  // The whole template must be equal, not just the count: the moved copy is brought back onto
  // record 0 and adds no trace of its offset.
  EXPECT_EQ(shifted.tpl, same.tpl);

  // The votes of the moved copy's pairs against record 0's.
  const Bytes s = Slots({a});
  QFXANSI2Pairs ex;
  MPairFeatParam p;
  ex.GetMPairFeatParam(&p);
  // The parameters are read, changed and written back, so everything except the pair limit keeps
  // its default.
  p.maxPairs = 500;
  ex.SetMPairFeatParam(p);
  uint32_t n = 0;
  PriFeat* pri = nullptr;
  FeatIndex* idx = nullptr;
  MPairFeat* mpf = nullptr;
  ASSERT_EQ(ex.ANSI2Pairs(a.data(), a.size(), &n, &pri, &idx, &mpf, false), 0);
  std::vector<uint32_t> keys;
  // A copy, because the extractor's arrays are released before the second record is converted into
  // the same pointers.
  std::vector<MPairFeat> acc(mpf, mpf + n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t h = 0;
    QFXOneToN::GetHashIdx(idx[i], &h);
    // The key holds the hash index above 15 bits of position. The largest index, 126780, needs 17
    // bits, so the two parts just fill 32 bits.
    keys.push_back(h << 15 | i);
  }
  std::sort(keys.begin(), keys.end());
  ex.FreeFeatIndex();
  ex.FreeMPairFeat();
  ex.FreePriFeat();
  ASSERT_EQ(ex.ANSI2Pairs(moved.data(), moved.size(), &n, &pri, &idx, &mpf, true), 0);
  std::vector<int16_t> X, Y, A, C, S;
  for (uint32_t j = 0; j < n; ++j) {
    int16_t r = 0, dx = 0, dy = 0;
    // The corresponding pair sits at the same position of record 0.
    if (QFXOneToN::ConsiderEntry(acc[j].direction, acc[j].x, acc[j].y, mpf[j].direction,
                                 mpf[j].x, mpf[j].y, 128, &r, &dx, &dy)) {
      int16_t c = 0, si = 0;
      LookupCosSin(r, &c, &si);
      // Only accepted votes are stored, with one entry in each of the five arrays, so their
      // indices stay in step.
      X.push_back(dx), Y.push_back(dy), A.push_back(r), C.push_back(c), S.push_back(si);
    }
  }
  int32_t tx = 1, ty = 1;
  int16_t rot = 1;
  ASSERT_EQ(QFXOneToN::GetBestAlignParams(X.data(), Y.data(), A.data(), C.data(), S.data(),
                                          static_cast<uint32_t>(X.size()), &tx, &ty, &rot), 0);
  // The shift leads from the moved copy back to record 0, hence the opposite sign of the 20 and 10
  // used to make it.
  EXPECT_EQ(tx, -20);
  EXPECT_EQ(ty, -10);
  EXPECT_EQ(rot, 0);
  ASSERT_EQ(QFXOneToN::AlignPairs(keys, acc.data(), idx, mpf, n, p, 128), 0);
  // AlignPairs changes the pairs in place, so the first pair of the moved copy now has the
  // coordinates of its counterpart.
  EXPECT_EQ(mpf[0].x, acc[0].x);
  EXPECT_EQ(mpf[0].y, acc[0].y);
  ex.FreeFeatIndex();
  ex.FreeMPairFeat();
  ex.FreePriFeat();
}

TEST(OneToNGeneralize, AlignmentPiecesAndFusion) {
  int32_t tx = 5, ty = 5;
  int16_t r = 5;
  // With no votes the null arrays are accepted, and the outputs are set to zero instead of keeping
  // the 5 they held.
  ASSERT_EQ(QFXOneToN::GetBestAlignParams(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &tx, &ty, &r), 0);
  EXPECT_EQ(tx, 0);
  EXPECT_EQ(ty, 0);
  EXPECT_EQ(r, 0);
  // Two votes far apart: the first pass keeps neither; the medians of that pass answer.
  const int16_t x[2] = {-250, 250}, y[2] = {3, 5}, a[2] = {0, 0}, c[2] = {1024, 1024},
                s[2] = {0, 0};
  // For an even number of votes the median is the mean of the middle two: -250 and 250 give 0, 3
  // and 5 give 4.
  ASSERT_EQ(QFXOneToN::GetBestAlignParams(x, y, a, c, s, 2, &tx, &ty, &r), 0);
  EXPECT_EQ(tx, 0);
  EXPECT_EQ(ty, 4);

  // Negative coordinates become 0; the direction stays a byte.
  MPairFeat m[2] = {{120, 0, 10, 10, 0}, {-100, 0, 300, 200, 0}};
  // The rotation is added modulo 256: 120 + 20 = 140 becomes -116, and -100 + 20 stays -80. The
  // first x would be 10 - 20 = -10 and is set to 0.
  QFXOneToN::GenerateBestFitPairs(m, 2, -20, 5, 20);
  EXPECT_EQ(m[0].direction, -116);
  EXPECT_EQ(m[1].direction, -80);
  EXPECT_EQ(m[0].x, 0);

  // Relative angles 255 and 1 differ by 254 as bytes; 253 and 255 by 2.
  QFXANSI2Pairs bins;
  MPairFeatParam p;
  bins.GetMPairFeatParam(&p);
  struct Case {
    int8_t acc, probe;
    bool fused;
  };
  for (const Case& k : {Case{-1, 1, false}, Case{-3, -1, true}}) {
    // The second element is left empty on purpose, because a probe pair that doesn't fuse is
    // appended there.
    PriFeat accP[2] = {{40 << 10, k.acc, 10, 1, 0}, {}};
    MPairFeat accM[2] = {{5, 0, 100, 100, 0}, {}};
    FeatIndex f{3, 4, 5, 0};
    uint32_t h = 0;
    QFXOneToN::GetHashIdx(f, &h);
    std::vector<uint32_t> keys = {h << 15};
    const PriFeat probeP = {(40 << 10) + 100, k.probe, 10, 0, 0};
    const MPairFeat probeM = {7, 0, 105, 95, 0};
    ASSERT_EQ(QFXOneToN::FusePairs(&keys, accP, accM, 2, &f, &probeP, &probeM, 1, p, bins), 0);
    // Fusing raises the strength of the existing pair to 2 and adds no key. Otherwise the probe
    // becomes entry 1 with strength 1, and its key carries that position in the low 15 bits.
    EXPECT_EQ(accP[0].strength, k.fused ? 2 : 1);
    EXPECT_EQ(keys.size(), k.fused ? 1u : 2u);
    if (!k.fused) {
      EXPECT_EQ(keys[1] & 0x7FFF, 1u);
      EXPECT_EQ(accP[1].strength, 1);
      EXPECT_EQ(accM[1].x, 105);
    }
  }

  // 180 degrees allow rotations of 127 units.
  int16_t rot = 0, dx = 0, dy = 0;
  // 180 degrees are 128 units and the limit itself is excluded: 127 passes, while -128 has the
  // size 128 and is refused.
  const uint16_t limit = QFXOneToN::RotationUnits(180);
  EXPECT_TRUE(QFXOneToN::ConsiderEntry(127, 0, 0, 0, 0, 0, limit, &rot, &dx, &dy));
  EXPECT_FALSE(QFXOneToN::ConsiderEntry(-128, 0, 0, 0, 0, 0, limit, &rot, &dx, &dy));
}

TEST(OneToNGeneralize, FailuresLeaveTheOutputAlone) {
  const Bytes a = Finger(3);
  Bytes bad = a;
  bad[0] = 'X';
  Result r = Generalize({a, bad}, 2);
  EXPECT_EQ(r.rc, 3);
  EXPECT_EQ(r.size, 0);
  EXPECT_EQ(r.tpl[0], 0xEE);
  // Starts at 9 so that the reset to 0 on failure can be seen.
  uint16_t size = 9;
  Bytes out(2008);
  EXPECT_EQ(QFXOneToN::GeneralizeANSI(nullptr, 0, 512, 1, 0, 500, 250, 45, 2, out.data(),
                                      out.size(), &size), 3);
  EXPECT_EQ(size, 0);
  // A second slot past the given length, and too small an output.
  const Bytes s = Slots({a});
  // Two slots are announced but only 512 bytes are given, so the second would begin past the end.
  EXPECT_EQ(QFXOneToN::GeneralizeANSI(s.data(), s.size(), 512, 2, 0, 500, 250, 45, 2, out.data(),
                                      out.size(), &size), 3);
  // One byte less than 8 + 8 * 250. The room is judged by the largest possible template, although
  // this single record at strength 2 would give only 8 bytes.
  EXPECT_EQ(QFXOneToN::GeneralizeANSI(s.data(), s.size(), 512, 1, 0, 500, 250, 45, 2, out.data(),
                                      2007, &size), 3);
  // A record cut inside its slot.
  EXPECT_EQ(QFXOneToN::GeneralizeANSI(a.data(), a.size() - 7, 512, 1, 0, 500, 250, 45, 1,
                                      out.data(), out.size(), &size), 3);
}

TEST(OneToNGeneralize, EngineEnrolsTheGeneralisedTemplate) {
  QFXOneToN e;
  QFX1NInit init{};
  init.maxAvailableMemory = 16777216;
  init.maxTemplates = 1000;
  init.maxEnrollmentsPerUser = 1;
  init.maxFeaturesPerTemplate = 500;
  init.maxFeaturesPerUser = 250;
  init.maxRotationAngle = 45;
  init.minPairStrength = 2;
  const Bytes a = Finger(21), b = Finger(21, 4, -3), c = Finger(21, -2, 6);
  // The same finger with two small offsets, so the instances have to be aligned before their pairs
  // can confirm each other.
  const Bytes s = Slots({a, b, c});
  Bytes out(2008);
  uint32_t count = 0;
  uint16_t size = 0;
  EXPECT_EQ(e.EnrollANSI(s.data(), s.size(), 512, 3, 7, &count, out.data(), out.size(), &size), 9);
  ASSERT_EQ(e.Init(&init, false), 0);
  ASSERT_EQ(e.EnrollANSI(s.data(), s.size(), 512, 3, 7, &count, out.data(), out.size(), &size), 0);
  EXPECT_GT(count, 100u);
  EXPECT_EQ(size, 8 + 8 * count);
  EXPECT_EQ(e.Descriptor(1), count);
  EXPECT_EQ(Le32(out.data()), 7u);
  // The three instances counted as one enrolment. With one allowed per user, the second call for
  // user 7 is refused.
  EXPECT_EQ(e.EnrollANSI(s.data(), s.size(), 512, 3, 7, &count, out.data(), out.size(), &size), 8);
  MatchCandidate m[2] = {};
  uint32_t n = 2;
  // The probe is offset differently from all three instances, so the search has to find the user
  // in spite of a shift it hasn't seen.
  const Bytes probe = Finger(21, 10, 10);
  ASSERT_EQ(e.MatchANSI(probe.data(), probe.size(), m, &n), 0);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(m[0].userId, 7u);
}

}  // namespace

}  // namespace READER_UNITY_ID
