// Loading groups for search on both back ends, over groups filled in a temporary root.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "engine/tests/identification/lib1ton_search_support.h"

namespace READER_UNITY_ID {

namespace {

using namespace idsearchtest;

// Checks what loading a group leaves in a search manager: how its templates are split over
// members, what progress is reported and what a refused load drops. Own() and Matcher() make the
// global managers on first use, over the fixture's file service, and the fixture deletes them
// around each test. A test creates a group through a helper, may fill it, sets the group id and
// then reads the manager through its test getters. Filling comes before SetGroupID, because the
// counts checked are those of the records present at loading.
class Load : public idmgrtest::MgrFixture {
 protected:
  IDMgr& Own() {
    if (g_p12N == nullptr) g_p12N = new IDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
    return *g_p12N;
  }
  TarnicIDMgr& Matcher() {
    if (g_p12NTarnic == nullptr) g_p12NTarnic = new TarnicIDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
    return *g_p12NTarnic;
  }
  // Reads the whole set first so that the other words keep their values. A failing ASSERT here
  // ends only this helper, not the calling test.
  void ConfigWord0(uint32_t c) {
    IDConfigParameters p{};
    ASSERT_EQ(Own().GetConfigParameters(&p), ID_OK);
    p.nWords[0] = c;
    ASSERT_EQ(Own().SetConfigParameters(&p), ID_OK);
  }
  std::vector<uint32_t> ListSizes() {
    std::vector<uint32_t> s;
    for (uint32_t k = 0; k < Own().GetMemberCountForTest(); ++k) s.push_back(Own().GetCandidateListSizeForTest(k));
    return s;
  }
  L1NDiag Diag(uint32_t k) {
    L1NDiag d{};
    EXPECT_EQ(Own().GetMemberForTest(k)->GetDiagnostics(&d), 0u);
    return d;
  }
};

// With the default of 1000 templates a member, 2500 templates split into 1000, 1000 and 500, and
// each list is one percent of its member's share: 10, 10 and 5. Word 1 set to 2 doubles them at
// the next load.
TEST_F(Load, MembersAreSizedFromTheTemplateCount) {
  ASSERT_EQ(IDMgrHelper::CreateDB(1, 1000, 1, 1, 1), ID_OK);
  ASSERT_EQ(IDMgrHelper::CreateDB(2, 2500, 1, 1, 1), ID_OK);
  ASSERT_EQ(Own().SetGroupID(1), ID_OK);
  EXPECT_EQ(ListSizes(), (std::vector<uint32_t>{10}));
  EXPECT_EQ(Own().GetTemplatesPerMemberForTest(), 1000u);
  // No active records: the members are made all the same.
  ASSERT_EQ(Own().SetGroupID(2), ID_OK);
  EXPECT_EQ(ListSizes(), (std::vector<uint32_t>{10, 10, 5}));
  uint32_t loaded = 0;
  ASSERT_EQ(Own().GetCurrentlyLoadedGroupID(loaded), ID_OK);
  EXPECT_EQ(loaded, 2u);
  IDSecurityParameters s{};
  ASSERT_EQ(Own().GetSecurityParameters(&s), ID_OK);
  s.nWords[1] = 2;
  ASSERT_EQ(Own().SetSecurityParameters(&s), ID_OK);
  ASSERT_EQ(Own().SetGroupID(2), ID_OK);
  EXPECT_EQ(ListSizes(), (std::vector<uint32_t>{20, 20, 10}));
}

TEST_F(Load, VerifyOnlyGroupKeepsNoMembers) {
  ASSERT_EQ(IDMgrHelper::CreateDB(3, 10, 2, 3, 0x4), ID_OK);
  Fill(3, Users(2, 3));
  ASSERT_EQ(std::remove(Set(3, "1ToNT.bin").c_str()), -1);  // none was made
  ASSERT_EQ(Own().SetGroupID(3), ID_OK);
  EXPECT_EQ(Own().GetGroupID(), 3);
  EXPECT_EQ(Own().GetMemberCountForTest(), 0u);
}

TEST_F(Load, MemberBudgetAndSizeRefusalsLeaveNothingLoaded) {
  ASSERT_EQ(IDMgrHelper::CreateDB(4, 1500, 1, 3, 9), ID_OK);  // generalised: one template a finger
  ASSERT_EQ(IDMgrHelper::CreateDB(5, 10, 1, 3, 1), ID_OK);
  ConfigWord0(1472);
  ASSERT_EQ(Own().SetGroupID(4), ID_OK);
  // 1500 templates split at 1472 leave 28 for the second member; one percent of that is below 1,
  // yet its list still gets 2 places.
  EXPECT_EQ(ListSizes(), (std::vector<uint32_t>{15, 2}));
  // One template more and member 0's tables no longer fit 16 MiB.
  ConfigWord0(1473);
  EXPECT_EQ(Own().SetGroupID(4), ID_INTERNAL);
  EXPECT_EQ(Own().GetGroupID(), -1);
  EXPECT_EQ(Own().GetMemberCountForTest(), 0u);
  // Fewer templates a member than enrolments a finger.
  ASSERT_EQ(Own().SetGroupID(4), ID_INTERNAL);
  ConfigWord0(2);
  ASSERT_EQ(Own().SetGroupID(4), ID_OK);
  // Group 5 has three templates a finger, which do not fit a member limited to 2. Group 4 was
  // loaded just before, so the -1 below shows that a refused load also drops the earlier group.
  EXPECT_EQ(Own().SetGroupID(5), ID_INTERNAL);
  EXPECT_EQ(Own().GetGroupID(), -1);
}

TEST_F(Load, RecordsGoToTheMemberOfTheirTemplates) {
  // 500 slots of three instances: members of 999 and 501 templates; record r to r x 3 / 999.
  ASSERT_EQ(IDMgrHelper::CreateDB(6, 500, 1, 3, 1), ID_OK);
  Fill(6, Users(500, 3));
  ASSERT_EQ(IDMgrHelper::SetNotifier(&progress, nullptr), ID_OK);
  ASSERT_EQ(Own().SetGroupID(6), ID_OK);
  ASSERT_EQ(Own().GetMemberCountForTest(), 2u);
  EXPECT_EQ(Diag(0).templates, 999u);
  // Record 332 has its first template at 996 and stays in member 0; record 333 starts at 999 and
  // opens member 1. That makes 333 users here and 500 - 333 = 167 there.
  EXPECT_EQ(Diag(0).users, 333u);
  EXPECT_EQ(Diag(1).templates, 501u);
  EXPECT_EQ(Diag(1).users, 167u);
  EXPECT_EQ(ListSizes(), (std::vector<uint32_t>{10, 5}));
  // Step max(500 / 100, 1) = 5.
  ASSERT_EQ(progress.seen.size(), 100u);
  EXPECT_EQ(progress.seen.back(), std::make_pair(495u, 99u));
}

TEST_F(Load, ProgressEveryHundredthRecord) {
  ASSERT_EQ(IDMgrHelper::CreateDB(7, 260, 1, 1, 1), ID_OK);
  Fill(7, Users(250, 1));
  ASSERT_EQ(IDMgrHelper::SetNotifier(&progress, nullptr), ID_OK);
  ASSERT_EQ(Own().SetGroupID(7), ID_OK);
  ASSERT_EQ(progress.seen.size(), 125u);
  EXPECT_EQ(progress.seen.front(), std::make_pair(0u, 0u));
  // Step and percentage follow the 250 filled records, not the 260 slots: 250 / 100 gives a step
  // of 2, so 125 reports end at record 248, and 248 x 100 / 250 is 99.
  EXPECT_EQ(progress.seen.back(), std::make_pair(248u, 99u));
  EXPECT_EQ(Diag(0).templates, 250u);
}

TEST_F(Load, MissingOrUnreadableFilesAreRefusedAndUnload) {
  ASSERT_EQ(IDMgrHelper::CreateDB(8, 10, 1, 1, 1), ID_OK);
  Fill(8, Users(3, 1));
  ASSERT_EQ(Own().SetGroupID(8), ID_OK);
  ASSERT_EQ(std::remove(Set(8, "1ToNT.bin").c_str()), 0);
  EXPECT_EQ(Own().SetGroupID(8), ID_FILE);
  EXPECT_EQ(Own().GetGroupID(), -1);
  uint32_t loaded = 0;
  EXPECT_EQ(Own().GetCurrentlyLoadedGroupID(loaded), ID_DB_NOT_LOADED);
  EXPECT_EQ(Own().SetGroupID(99), ID_DB_DOESNT_EXIST);

  // A record whose 1:N templates cannot be read: the disk failed, the group is there.
  ASSERT_EQ(IDMgrHelper::CreateDB(9, 10, 1, 1, 1), ID_OK);
  Fill(9, Users(3, 1));
  // An undisturbed load counts the reads first, so that the second load can fail exactly the last
  // one without a fixed number here.
  fs.reads = 0;
  ASSERT_EQ(Own().SetGroupID(9), ID_OK);
  const int reads = fs.reads;
  fs.reads = 0;
  fs.failRead = reads;  // the last record's template
  EXPECT_EQ(Own().SetGroupID(9), ID_INTERNAL);
  EXPECT_EQ(Own().GetGroupID(), -1);
  EXPECT_EQ(Own().GetMemberCountForTest(), 0u);
}

TEST_F(Load, MatcherGalleryHoldsEveryInstanceInRecordOrder) {
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(10, 9, 1, 3, 0x11), ID_OK);
  const std::vector<uint32_t> indices = Fill(10, Users(7, 3), true);
  // Cleared after the filling, so that the count taken further down covers the load and can pick
  // its last read.
  fs.reads = 0;
  ASSERT_EQ(Matcher().SetGroupID(10), ID_OK);
  ASSERT_EQ(Matcher().GetGalleryCountForTest(), 21u);
  for (uint32_t a = 0; a < 7; ++a) {
    EXPECT_EQ(Matcher().GetRecordIndexForTest(a), indices[a]);
    for (uint32_t i = 0; i < 3; ++i) {
      const unsigned char* entry = Matcher().GetGalleryEntryForTest(a * 3 + i);
      ASSERT_NE(entry, nullptr);
      // The first and the last byte of the 2440-byte entry are both compared, so that a shifted or
      // short copy shows. The expected value is record index x 3 + instance, cut to one byte.
      EXPECT_EQ(entry[0], (indices[a] * 3 + i) & 0xFF);
      EXPECT_EQ(entry[2439], (indices[a] * 3 + i) & 0xFF);
    }
  }
  // The last record's read fails: nothing stays loaded, and the disk's failure is no missing
  // group.
  const int reads = fs.reads;
  fs.reads = 0;
  fs.failRead = reads;
  EXPECT_EQ(Matcher().SetGroupID(10), ID_INTERNAL);
  EXPECT_EQ(Matcher().GetGroupID(), -1);
  EXPECT_EQ(Matcher().GetGalleryCountForTest(), 0u);
  // A verification-only group loads with no copies.
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(11, 9, 1, 3, 0x15), ID_OK);
  Fill(11, Users(2, 3), true);
  fs.failRead = 0;
  ASSERT_EQ(Matcher().SetGroupID(11), ID_OK);
  EXPECT_EQ(Matcher().GetGalleryCountForTest(), 0u);
  EXPECT_EQ(Matcher().SetGroupID(12), ID_DB_DOESNT_EXIST);
  EXPECT_EQ(Matcher().GetGroupID(), -1);
}

}  // namespace

}  // namespace READER_UNITY_ID
