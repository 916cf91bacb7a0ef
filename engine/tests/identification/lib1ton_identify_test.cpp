// Identification on the own back end: members' candidates ranked together, the coarse final
// stage over the candidates' stored records, and the decision.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/tests/identification/lib1ton_search_support.h"

namespace READER_UNITY_ID {

namespace {

using namespace idsearchtest;

// Tests work in two steps: Loaded writes and opens a real group, then Members puts chosen 1:N
// answers in front of it. The stored records stay as Fill wrote them, so the final stage still
// matches real templates while the test picks which candidates reach it.
class Identify : public idmgrtest::MgrFixture {
 protected:
  IDMgr& Own() {
    // Made on first use and kept, so the group, members and parameters a test sets are still there
    // at its next call.
    if (g_p12N == nullptr) g_p12N = new IDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
    return *g_p12N;
  }
  // A loaded group of the given users (finger 1, each instance a copy of one finger).
  std::vector<uint32_t> Loaded(uint32_t users, uint32_t instances, uint32_t flags = 1) {
    // Room for two users more than Fill enrols. EXPECT rather than ASSERT, because a function that
    // returns a value cannot hold a fatal assertion.
    EXPECT_EQ(IDMgrHelper::CreateDB(1, users + 2, 1, instances, flags), ID_OK);
    const std::vector<uint32_t> indices = Fill(1, Users(users, instances));
    EXPECT_EQ(Own().SetGroupID(1), ID_OK);
    return indices;
  }
  // Two members with chosen answers in place of the loaded ones.
  void Members(ChosenMember* a, ChosenMember* b) {
    Own().AttachMembersForTest(new IOpalOneToN*[2]{a, b}, 2, 2000, 1000);
    // Puts the base thresholds in place. A test that wants other values for them has to call
    // Security after Members, or this call overwrites them.
    Security([](IDSecurityParameters&) {});
  }
  // Starts from the manager's current parameters, resets words 2, 7 and 8, and applies the change
  // last so that it wins. Fields other than these three carry over as the manager reports them.
  template <class F>
  void Security(F change) {
    IDSecurityParameters s{};
    ASSERT_EQ(Own().GetSecurityParameters(&s), ID_OK);
    // Word 2 is met by an equal score (8000 is found, 7999 is not), while a final-stage score has
    // to be above word 8: 100000 passes 99999 but not 100000.
    s.nWords[2] = 8000;
    s.nWords[7] = 2;
    s.nWords[8] = 50000;
    change(s);
    ASSERT_EQ(Own().SetSecurityParameters(&s), ID_OK);
  }
  IDMatchCandidate c[4];
  uint32_t count = 0;
  int32_t Run(const Bytes& probe) {
    // The fill keeps a candidate of an earlier run from passing as a result of this one: what a
    // test reads back was written by this call.
    std::memset(c, 0x5A, sizeof c);
    return Own().Identify(probe.data(), uint32_t(probe.size()), c, count);
  }
  static std::string User(uint32_t u) { return "U" + std::to_string(u); }
};

bool IsEmpty(const IDMatchCandidate& c) { return std::string(c.szUserID) == "-1" && c.nFinger == -1 && c.nScore == -1; }

// Every step satisfies the checks already passed and fails the next one, so the status shows which
// check came first.
TEST_F(Identify, ChecksComeInOrder) {
  const Bytes probe = Finger(1000);
  EXPECT_EQ(Run(probe), ID_DB_NOT_LOADED);
  ASSERT_EQ(IDMgrHelper::CreateDB(2, 4, 1, 1, 0x4), ID_OK);
  ASSERT_EQ(Own().SetGroupID(2), ID_OK);
  // The probe is null as well, so this answer proves that the group's missing 1:N search is
  // reported before the probe is looked at.
  EXPECT_EQ(Own().Identify(nullptr, 0, c, count), ID_NO_SEARCH);
  Loaded(3, 1);
  EXPECT_EQ(Own().Identify(nullptr, 0, c, count), ID_PARAMETER);
  Bytes noMagic = probe;
  noMagic[0] = 'X';
  EXPECT_EQ(Run(noMagic), ID_PARAMETER);
  Bytes none = probe;
  // Byte 29 holds the count that CheckTemplate reads. A zero there leaves the record well formed,
  // so the answer is an ordinary miss with emptied candidates, not a parameter error.
  none[29] = 0;
  EXPECT_EQ(Run(none), ID_USER_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(IsEmpty(c[0]) && IsEmpty(c[1]));
  Own().AttachMembersForTest(nullptr, 0, 0, 0);
  EXPECT_EQ(Run(probe), ID_NOT_INITIALIZED);
}

// Three candidates go in (best, 100, 50) and at most two come back. A best of 8000 is found but
// keeps its runner-up; 8001 is above word 2 and stands alone; 7999 misses with two listed.
TEST_F(Identify, WithoutTheFinalStageThe1ToNScoresDecide) {
  const std::vector<uint32_t> idx = Loaded(4, 1);
  struct Case {
    int32_t best;
    int32_t status;
    uint32_t count;
  } cases[] = {{8000, ID_USER_FOUND, 2}, {8001, ID_USER_FOUND, 1}, {7999, ID_USER_NOT_FOUND, 2}};
  for (const Case& k : cases) {
    Members(new ChosenMember({idx[0], idx[1]}, {k.best, 100}), new ChosenMember({idx[2]}, {50}));
    Security([](IDSecurityParameters& s) { s.bFinalCoarseStage = 0; });
    EXPECT_EQ(Run(Finger(1000)), k.status) << k.best;
    ASSERT_EQ(count, k.count);
    EXPECT_EQ(std::string(c[0].szUserID), User(0));
    EXPECT_EQ(c[0].nFinger, 1);
    EXPECT_EQ(c[0].nScore, k.best);
    if (count == 2) {
      EXPECT_EQ(c[1].nScore, 100);
    }
  }
}

TEST_F(Identify, RankingTiesAndWideScores) {
  const std::vector<uint32_t> idx = Loaded(4, 1);
  Security([](IDSecurityParameters& s) { s.bFinalCoarseStage = 0; });
  // Equal scores: member 1's candidate first.
  Members(new ChosenMember({idx[0]}, {300}), new ChosenMember({idx[1]}, {300}));
  Security([](IDSecurityParameters& s) { s.bFinalCoarseStage = 0; });
  EXPECT_EQ(Run(Finger(1000)), ID_USER_NOT_FOUND);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::string(c[0].szUserID), User(1));
  EXPECT_EQ(std::string(c[1].szUserID), User(0));
  // Scores beyond a 12-bit shift in a 32-bit key still rank by value. The winner is found only
  // on its own finger: a 1:N score is no calibrated score, and a stranger's wins nothing.
  for (const uint32_t probe : {1002u, 1000u}) {
    // Shifted by 12 bits, 600000 becomes 2,457,600,000, past the signed 32-bit limit of
    // 2,147,483,647, while 500000 becomes 2,048,000,000 and fits. A signed 32-bit key would
    // therefore rank 500000 first.
    Members(new ChosenMember({idx[2]}, {600000}), new ChosenMember({idx[3]}, {500000}));
    Security([](IDSecurityParameters& s) { s.bFinalCoarseStage = 0; });
    EXPECT_EQ(Run(Finger(probe)), probe == 1002 ? ID_USER_FOUND : ID_USER_NOT_FOUND) << probe;
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::string(c[0].szUserID), User(2));
    EXPECT_EQ(c[0].nScore, 600000);
  }
}

TEST_F(Identify, EveryMemberIsSearchedEvenPastTheRecords) {
  // 2,500 slots of one instance: three members, the three records all in member 0.
  ASSERT_EQ(IDMgrHelper::CreateDB(1, 2500, 1, 1, 1), ID_OK);
  const std::vector<uint32_t> idx = Fill(1, Users(3, 1));
  ASSERT_EQ(Own().SetGroupID(1), ID_OK);
  ASSERT_EQ(Own().GetMemberCountForTest(), 3u);
  ChosenMember* m[3] = {new ChosenMember({idx[0]}, {10}), new ChosenMember({}, {}), new ChosenMember({}, {})};
  Own().AttachMembersForTest(new IOpalOneToN*[3]{m[0], m[1], m[2]}, 3, 2500, 1000);
  Security([](IDSecurityParameters& s) { s.bFinalCoarseStage = 0; });
  EXPECT_EQ(Run(Finger(1000)), ID_USER_NOT_FOUND);
  EXPECT_EQ(count, 1u);
  // One call each, including the two members without records. The members are read after the
  // search, so they must outlive it.
  for (ChosenMember* k : m) EXPECT_EQ(k->calls, 1);
}

// The best score of 9000 would win under word 2, so only the failed lookup can turn the answer
// into ID_INTERNAL, with the final stage off and on.
TEST_F(Identify, FailuresAreMappedAndNeverNameAnEmptyUser) {
  const std::vector<uint32_t> idx = Loaded(4, 1);
  for (uint8_t flag : {0, 1}) {
    Members(new ChosenMember({idx[0], idx[1]}, {9000, 10}), new ChosenMember({}, {}));
    Security([flag](IDSecurityParameters& s) { s.bFinalCoarseStage = flag; });
    Own().SetLookupFailureForTest(true);
    EXPECT_EQ(Run(Finger(1000)), ID_INTERNAL) << int(flag);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(IsEmpty(c[0]));
    Own().SetLookupFailureForTest(false);
  }
  // The third argument is the error the member answers with: 9 comes back as ID_NOT_INITIALIZED
  // and 1 as ID_MEM.
  Members(new ChosenMember({}, {}, 9), new ChosenMember({}, {}));
  EXPECT_EQ(Run(Finger(1000)), ID_NOT_INITIALIZED);
  Members(new ChosenMember({}, {}, 1), new ChosenMember({}, {}));
  EXPECT_EQ(Run(Finger(1000)), ID_MEM);
  // No candidates at all.
  Members(new ChosenMember({}, {}), new ChosenMember({}, {}));
  EXPECT_EQ(Run(Finger(1000)), ID_USER_NOT_FOUND);
}

TEST_F(Identify, FinalStageAgreementDecides) {
  // Three instances a finger: the two best of the genuine record's copies agree.
  const std::vector<uint32_t> idx = Loaded(4, 3);
  ASSERT_EQ(IDMgrHelper::SetNotifier(&progress, nullptr), ID_OK);
  struct Case {
    uint32_t word8;
    int32_t status;
  } cases[] = {{99999, ID_USER_FOUND}, {100000, ID_USER_NOT_FOUND}};
  for (const Case& k : cases) {
    // One notifier collects the steps of both cases, so the list is emptied before each run.
    progress.seen.clear();
    // The genuine record found twice through its instances is matched once.
    Members(new ChosenMember({idx[1], idx[2]}, {400, 300}), new ChosenMember({idx[1]}, {200}));
    Security([&](IDSecurityParameters& s) { s.nWords[8] = k.word8; });
    EXPECT_EQ(Run(Finger(1001)), k.status) << k.word8;
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::string(c[0].szUserID), User(1));
    EXPECT_EQ(std::string(c[1].szUserID), User(1));
    EXPECT_EQ(c[0].nScore, 100000);
    std::vector<std::pair<uint32_t, uint32_t>> steps = {{1, 2}, {2, 30}, {3, 35}, {4, 40}, {5, 90}};
    // The closing step at 100 is reported only when a user is found; a miss ends at 90.
    if (k.status == ID_USER_FOUND) steps.emplace_back(6, 100);
    EXPECT_EQ(progress.seen, steps);
  }
}

// With one instance a finger, two results of the same record cannot agree, so the best score alone
// has to decide against word 8.
TEST_F(Identify, OneInstanceAFingerCanIdentify) {
  const std::vector<uint32_t> idx = Loaded(4, 1);
  struct Case {
    std::vector<uint32_t> records;
    uint32_t word8;
    int32_t status;
  } cases[] = {{{idx[3], idx[0]}, 50000, ID_USER_FOUND},
               {{idx[3], idx[0]}, 100000, ID_USER_NOT_FOUND},
               // One candidate record, as a clear 1:N winner leaves: its one result decides.
               {{idx[3]}, 50000, ID_USER_FOUND},
               {{idx[3]}, 100000, ID_USER_NOT_FOUND}};
  for (const Case& k : cases) {
    // The 1:N scores are all 100, far below word 2, so a found user can come only from the final
    // stage.
    Members(new ChosenMember(k.records, std::vector<int32_t>(k.records.size(), 100)), new ChosenMember({}, {}));
    Security([&](IDSecurityParameters& s) { s.nWords[8] = k.word8; });
    EXPECT_EQ(Run(Finger(1003)), k.status);
    ASSERT_EQ(count, k.records.size());
    EXPECT_EQ(std::string(c[0].szUserID), User(3));
    EXPECT_EQ(c[0].nScore, 100000);
  }
}

TEST_F(Identify, InternalHandsBackEveryStage) {
  const std::vector<uint32_t> idx = Loaded(4, 3);
  Members(new ChosenMember({idx[0], idx[2]}, {400, 300}), new ChosenMember({idx[3]}, {200}));
  Security([](IDSecurityParameters& s) {
    s.bFinalCoarseStage = 0;  // ignored here
    s.nWords[6] = 50;
  });
  IDMatchCandidate *first = nullptr, *second = nullptr, *third = nullptr;
  // Preset to 9 so that a count left unwritten shows up, at least in the first and third lists.
  uint32_t n1 = 9, n2 = 9, n3 = 9;
  const Bytes probe = Finger(1002);
  EXPECT_EQ(Own().IdentifyInternal(probe.data(), uint32_t(probe.size()), &first, &second, &third, n1, n2, n3),
            ID_USER_FOUND);
  ASSERT_EQ(n1, 3u);
  EXPECT_EQ(std::string(first[0].szUserID), User(0));
  EXPECT_EQ(first[2].nScore, 200);
  // Nine gallery templates in first-pass order; First = max((9 x 50 + 50) / 100, 1) = 5.
  ASSERT_EQ(n2, 9u);
  // User 2 came second in the 1:N list with 300, but the probe is that user's finger, so its three
  // instances lead once the templates are matched.
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(std::string(second[k].szUserID), User(2)) << k;
  EXPECT_EQ(second[0].nScore, 100000);
  EXPECT_LT(second[3].nScore, 100000);
  ASSERT_EQ(n3, 2u);
  EXPECT_EQ(std::string(third[0].szUserID), User(2));
  // The caller owns the three lists and frees them before the next call overwrites the pointers.
  std::free(first);
  std::free(second);
  std::free(third);
  // Failed lookups: the 1:N list keeps empty candidates with their scores, then 21.
  Members(new ChosenMember({idx[0]}, {400}), new ChosenMember({}, {}));
  Security([](IDSecurityParameters& s) { s.nWords[8] = 100000; });
  // The same setup with working lookups is an ordinary miss, so the ID_INTERNAL further down comes
  // from the lookup failure alone.
  EXPECT_EQ(Own().IdentifyInternal(probe.data(), uint32_t(probe.size()), &first, &second, &third, n1, n2, n3),
            ID_USER_NOT_FOUND);
  std::free(first);
  std::free(second);
  std::free(third);
  Own().SetLookupFailureForTest(true);
  EXPECT_EQ(Own().IdentifyInternal(probe.data(), uint32_t(probe.size()), &first, &second, &third, n1, n2, n3),
            ID_INTERNAL);
  ASSERT_EQ(n1, 1u);
  EXPECT_EQ(std::string(first[0].szUserID), "-1");
  EXPECT_EQ(first[0].nScore, 400);
  std::free(first);
  std::free(second);
  std::free(third);
}

// The index is the engine's code and the entry the status expected for it. Both back ends must map
// alike, and a code beyond the table, such as 65535, falls to 12.
TEST(IdentifyMarshal, EngineAndMatcherCodes) {
  const int32_t l1n[] = {0, 22, 21, 11, 21, 12, 12, 15, 21, 14, 7, 12, 12};
  for (uint16_t k = 0; k < 13; ++k) {
    EXPECT_EQ(IDMgrHelper::MarshalL1NErr(k), l1n[k]) << k;
    EXPECT_EQ(TarnicIDMgrHelper::MarshalL1NErr(k), l1n[k]) << k;
  }
  EXPECT_EQ(IDMgrHelper::MarshalL1NErr(65535), 12);
  const int32_t cm[] = {0, 22, 21, 11, 21, 12};
  for (uint16_t k = 0; k < 6; ++k) EXPECT_EQ(IDMgrHelper::MarshalCMErr(k), cm[k]) << k;
  int32_t n = 0;
  unsigned char fmr[30] = {'F', 'M', 'R', 0};
  fmr[29] = 17;
  EXPECT_EQ(IDMgrHelper::CheckTemplate(fmr, n), ID_OK);
  EXPECT_EQ(n, 17);
  // The literal is four bytes long, so the magic has to be refused before byte 29 is read. A
  // refusal also sets the count to -1.
  EXPECT_EQ(IDMgrHelper::CheckTemplate(reinterpret_cast<const unsigned char*>("FMX"), n), ID_PARAMETER);
  EXPECT_EQ(n, -1);
  // A length of 29 ends just before byte 29, one byte short of holding the count.
  EXPECT_EQ(IDMgrHelper::CheckTemplate(fmr, n, 29), ID_PARAMETER);
}

}  // namespace

}  // namespace READER_UNITY_ID
