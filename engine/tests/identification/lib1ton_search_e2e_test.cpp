// A generalised group of generated fingers, loaded and searched end to end with the engine's
// own members and the coarse final stage.
#include <gtest/gtest.h>

#include <string>

#include "engine/tests/identification/lib1ton_search_support.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace READER_UNITY_ID {

namespace {

using namespace idsearchtest;

class SearchEndToEnd : public idmgrtest::MgrFixture {};

TEST_F(SearchEndToEnd, EveryUsersImpressionIdentifiesItsUser) {
  constexpr uint32_t kUsers = 200;
  std::vector<Record> records;
  for (uint32_t u = 0; u < kUsers; ++u) {
    const synth::Finger master = synth::master(synth::kHeldOutMasters + u);
    const synth::Finger f = synth::impression(master, 7000 + u, nullptr);
    Bytes ansi = synth::ansiRecord(f);
    // The database keeps records cut to their 512-byte slots.
    ASSERT_LE(ansi.size(), 512u) << u;
    records.push_back({"user" + std::to_string(u), 3, std::vector<Bytes>(3, ansi)});
  }
  ASSERT_EQ(IDMgrHelper::CreateDB(5, kUsers, 1, 3, 9), ID_OK);
  Fill(5, records);
  g_p12N = new IDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
  ASSERT_EQ(g_p12N->SetGroupID(5), ID_OK);
  IDSecurityParameters s{};
  ASSERT_EQ(g_p12N->GetSecurityParameters(&s), ID_OK);
  ASSERT_EQ(s.nWords[7], 2u);
  ASSERT_EQ(s.bFinalCoarseStage, 1);
  for (uint32_t u = 0; u < kUsers; ++u) {
    IDMatchCandidate c[2];
    uint32_t count = 0;
    const Bytes& probe = records[u].instances[0];
    const bool clears = idmgrtest::ClearsCalibratedFloor(probe);
    ASSERT_EQ(g_p12N->Identify(probe.data(), uint32_t(probe.size()), c, count),
              clears ? ID_USER_FOUND : ID_USER_NOT_FOUND)
        << u;
    ASSERT_EQ(count, 2u);
    for (const IDMatchCandidate& k : c) {
      EXPECT_EQ(std::string(k.szUserID), records[u].user);
      EXPECT_EQ(k.nFinger, 3);
      EXPECT_EQ(k.nScore, 100000);
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
