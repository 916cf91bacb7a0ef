// The floors of the calibrated 1:1 scores on both back ends against the generated impostor
// sample they were set from: every pair of 448 held-out generated fingers (100,128 pairs), the
// probe as the adapter writes it against the stored form of each back end (the own back end's
// cut record, the matcher back end's user record converted back), scored by the functions the
// decisions call, under the R7X family, which rates impostor-range scores highest. The pairs
// are split into shards that run as tests of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/identification/lib1ToN/IDDefaultParams.h"
#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/tests/identification/tarnic_identify_support.h"

namespace READER_UNITY_ID {

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint32_t kFingers = 448;
constexpr uint32_t kShards = 16;
constexpr uint64_t kFirstMaster = synth::kHeldOutMasters + 1200000;

struct Finger {
  Bytes probe;   // the adapter's record
  Bytes cut;     // own back end: cut to its 512-byte slot
  Bytes record;  // matcher back end: the stored user record
};

const std::vector<Finger>& Fingers() {
  static const std::vector<Finger> all = [] {
    std::vector<Finger> out;
    for (uint32_t u = 0; u < kFingers; ++u) {
      const synth::Finger f = synth::impression(synth::master(kFirstMaster + u), (kFirstMaster + u) * 8 + 5, nullptr);
      Finger k;
      k.probe = tarnictest::AdapterRecord(f);
      k.cut.assign(ID378Table::kSlotSize, 0);
      uint32_t size = 0;
      if (k.probe.empty() ||
          !IDMgr::Truncate378(ID378Table::kSlotSize, k.probe.data(), uint32_t(k.probe.size()), k.cut.data(), size))
        k.cut.clear();
      k.record = tarnictest::StoredSlot(k.probe);
      out.push_back(k);
    }
    return out;
  }();
  return all;
}

class GeneratedImpostors : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1); }
  void TearDown() override { TarnicV2_SetScoreTransformTable(0); }
};

TEST_P(GeneratedImpostors, NoPairScoresAboveEitherFloor) {
  const std::vector<Finger>& fingers = Fingers();
  for (uint32_t u = 0; u < kFingers; ++u) {
    ASSERT_FALSE(fingers[u].probe.empty()) << u;
    ASSERT_FALSE(fingers[u].cut.empty()) << u;
    ASSERT_EQ(fingers[u].record.size(), IDTarnicPropRecordTable::kSlotSize) << u;
  }
  uint64_t pair = 0;
  uint32_t scored = 0;
  int32_t highestOwn = 0, highestMatcher = 0;
  std::string above;
  for (uint32_t a = 0; a < kFingers; ++a)
    for (uint32_t b = a + 1; b < kFingers; ++b) {
      if (pair++ % kShards != GetParam()) continue;
      const Finger& probe = fingers[a];
      const Finger& stored = fingers[b];
      const uint32_t length = uint32_t(probe.probe.size());
      const unsigned char* cut[1] = {stored.cut.data()};
      const uint32_t cutLength[1] = {ID378Table::kSlotSize};
      int32_t own = 0, matcher = 0;
      ASSERT_EQ(IDMgrHelper::BestCalibratedScore(probe.probe.data(), length, cut, cutLength, 1, own), ID_OK);
      const unsigned char* record[1] = {stored.record.data()};
      const uint32_t recordLength[1] = {IDTarnicPropRecordTable::kSlotSize};
      ASSERT_EQ(TarnicIDMgrHelper::BestStoredScore(probe.probe.data(), length, record, recordLength, 1, matcher),
                ID_OK);
      ++scored;
      highestOwn = std::max(highestOwn, own);
      highestMatcher = std::max(highestMatcher, matcher);
      if (own > IDDefaultParams::kOwnLeastCalibratedScore || matcher > IDDefaultParams::kMatcherLeastMatchScore)
        above += " " + std::to_string(a) + "/" + std::to_string(b) + "(" + std::to_string(own) + ", " +
                 std::to_string(matcher) + ")";
    }
  EXPECT_EQ(pair, uint64_t(kFingers) * (kFingers - 1) / 2);
  EXPECT_GE(scored * kShards, 100000u);
  EXPECT_TRUE(above.empty()) << "impostor pairs above a floor:" << above;
  std::printf("shard %u: %u pairs, highest %d (own) %d (matcher)\n", GetParam(), scored, highestOwn, highestMatcher);
}

INSTANTIATE_TEST_SUITE_P(CalibratedFloors, GeneratedImpostors, ::testing::Range(0u, kShards));

}  // namespace

}  // namespace READER_UNITY_ID
