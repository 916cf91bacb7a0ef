// Enrolment and deletion on groups served from their files, both back ends: the limit checks
// in order, the cross-check condition, what the tables hold, slots freed and reused, deleted
// templates wiped, and no deletion while either manager holds the group.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/tests/identification/lib1ton_search_support.h"
#include "engine/tests/identification/tarnic_identify_support.h"
#include "testsupport/files.h"
#include "testsupport/testdata.h"

namespace READER_UNITY_ID {

namespace {

using idsearchtest::Bytes;
using idsearchtest::Finger;

using idmgrtest::Slots;

class EnrolFiles : public idmgrtest::MgrFixture {
 protected:
  void SetUp() override {
    MgrFixture::SetUp();
    // Two users of two fingers with three instances each, so group 1 has four finger slots. The
    // limits and slot numbers in the tests below follow from this.
    ASSERT_EQ(IDMgrHelper::CreateDB(1, 2, 2, 3, 1), ID_OK);
  }
  int32_t Enrol(const char* user, uint32_t finger, const std::vector<Bytes>& instances, uint32_t group = 1) {
    // The instance count passed on is the length of the vector, so a test offers too few instances
    // simply by giving a shorter one.
    const Bytes in = Slots(instances);
    return IDMgrHelper::EnrollTemplate(group, in.data(), uint32_t(instances.size()), finger, user, true);
  }
  // Whole-file snapshots of the directory and both tables. Comparing two of them shows that a
  // refused call changed no byte in any of the three.
  std::vector<Bytes> Files(uint32_t group = 1) const {
    return {testsupport::readFileBytes(Set(group, "Dir.bin")), testsupport::readFileBytes(Set(group, "378Table.bin")),
            testsupport::readFileBytes(Set(group, "1ToNT.bin"))};
  }
  // The slot of the user's finger, or the slot count.
  uint32_t IndexOf(const char* user, uint32_t finger, uint32_t group = 1) {
    // Opened with no table bits, since the directory alone answers this. For a user who is not
    // enrolled in group 1 the result is 4, one past the last slot.
    IDGroupFiles f;
    EXPECT_EQ(IDMgrHelper::OpenGroupFiles(group, 0, f), ID_OK);
    uint32_t index = 0;
    return f.directory->GetIndexByUserIDFinID(user, finger, index) ? index : f.directory->GetTotalNumFingers();
  }
  const Bytes probe = Finger(1000);
  const std::vector<Bytes> three{probe, probe, probe};
};

TEST_F(EnrolFiles, LimitChecksInOrderWithNothingWritten) {
  const std::vector<Bytes> before = Files();
  Bytes noMagic = probe;
  // An ANSI 378 record starts with the letters FMR and a zero byte, so changing the second byte
  // spoils the format mark and leaves the length as it was.
  noMagic[1] = 'X';
  // The table below keeps only the pointer from c_str(), so this string has to live as long as the
  // loop that uses it.
  const std::string id32(32, 'a');
  struct Case {
    const char* name;
    std::vector<Bytes> instances;
    const char* user;
    uint32_t finger;
  } refused[] = {{"two of three", {probe, probe}, "A", 1},
                 {"no FMR", {noMagic, probe, probe}, "A", 1},
                 {"32-character id", three, id32.c_str(), 1},
                 {"finger 256", three, "A", 256}};
  // Each case breaks a single rule and keeps the other arguments valid, so a refusal can be put
  // down to that rule.
  for (const Case& c : refused) {
    EXPECT_EQ(Enrol(c.user, c.finger, c.instances), ID_PARAMETER) << c.name;
    EXPECT_EQ(Files(), before) << c.name;
  }
  EXPECT_EQ(IDMgrHelper::ValidateBeforeEnrollment(1, 3, 1, id32.c_str()), ID_PARAMETER);
  EXPECT_EQ(IDMgrHelper::ValidateBeforeEnrollment(1, 2, 1, "A"), ID_PARAMETER);
  // Group 9 was not created. The other arguments are good, so the answer comes from the missing
  // group.
  EXPECT_EQ(IDMgrHelper::ValidateBeforeEnrollment(9, 3, 1, "A"), ID_DB_DOESNT_EXIST);

  EXPECT_EQ(Enrol("A", 1, three), ID_OK);
  EXPECT_EQ(Enrol("A", 1, three), ID_USER_EXISTS);
  EXPECT_EQ(Enrol("A", 2, three), ID_OK);
  // A holds fingers 1 and 2 of two allowed, while two of the four slots are still free, so the
  // limit met here is the user's and not the group's.
  EXPECT_EQ(IDMgrHelper::ValidateBeforeEnrollment(1, 3, 3, "A"), ID_USER_FINGERS_FULL);
  EXPECT_EQ(Enrol("B", 1, three), ID_OK);
  // Two distinct users of two: a new one is refused, an enrolled one adds a finger.
  EXPECT_EQ(Enrol("C", 1, three), ID_USERS_FULL);
  // This takes the last of the four slots: A has fingers 1 and 2, B has 1 and 2.
  EXPECT_EQ(Enrol("B", 2, three), ID_OK);
  // B is now at the finger limit as well, yet the answer is the full database: that check comes
  // before the one on the user's fingers.
  EXPECT_EQ(Enrol("B", 3, three), ID_DB_FULL);

  // What was stored verifies, and the tables hold the cut instances.
  int32_t finger = 0, score = 0;
  EXPECT_EQ(IDMgrHelper::VerifyUser(1, "B", finger, probe.data(), uint32_t(probe.size()), score, true), ID_MATCH);
  IDGroupFiles f;
  ASSERT_EQ(IDMgrHelper::OpenGroupFiles(1, kIDTable378, f), ID_OK);
  const IDInstanceList* stored = f.table378->GetFingerByIndex(IndexOf("B", 2));
  ASSERT_NE(stored, nullptr);
  // Starts as 512 zeros because the stored slots are compared at full length, including what lies
  // behind the end of the cut record.
  Bytes cut(512, 0);
  uint32_t size = 0;
  ASSERT_TRUE(IDMgr::Truncate378(512, probe.data(), uint32_t(probe.size()), cut.data(), size));
  for (const auto& slot : *stored) EXPECT_EQ(slot, cut);
}

TEST_F(EnrolFiles, CrossCheckOnVerificationOnlyGroups) {
  ASSERT_EQ(IDMgrHelper::CreateDB(2, 4, 1, 3, 12), ID_OK);
  IDParameters p{};
  ASSERT_EQ(IDMgrHelper::GetIDParameters(&p), ID_OK);
  IDSecurityParameters s{};
  // Three different fingers offered as instances of one, which only a group without the
  // cross-check in force accepts.
  const std::vector<Bytes> unlike{probe, Finger(2001), Finger(2002)};
  // Word 1 is the only setting that differs between the two passes: with 0 the unlike instances
  // are stored, with 24 they are refused.
  for (uint32_t word1 : {0u, 24u}) {
    p.nWords[1] = word1;
    ASSERT_EQ(IDMgrHelper::SetIDParameters(_K600_SENSOR_TYPE::Tellis, &p), ID_OK);
    // The current words are read back first so that only word 8 changes and the rest are written
    // as they were.
    ASSERT_EQ(IDMgrHelper::GetSecurityParameters(&s), ID_OK);
    s.nWords[8] = 50000;
    ASSERT_EQ(IDMgrHelper::SetSecurityParameters(&s), ID_OK);
    // The user is W0 in the first pass and W24 in the second, so the second answer cannot be that
    // the user exists.
    EXPECT_EQ(Enrol(("W" + std::to_string(word1)).c_str(), 1, unlike, 2),
              word1 == 0 ? ID_OK : ID_ENROLLMENTS_DO_NOT_MATCH);
  }
}

TEST_F(EnrolFiles, FailedTableWriteLeavesTheSlotFree) {
  ASSERT_EQ(Enrol("A", 1, three), ID_OK);
  // Nobody is not enrolled, so this is the slot count, 4, which IndexOf also gives for B after the
  // failed attempt.
  const uint32_t slots = IndexOf("nobody", 1);
  fs.failWrite = fs.writes + 1;  // the first write: "378Table.bin"
  EXPECT_EQ(Enrol("B", 1, three), ID_INTERNAL);
  EXPECT_EQ(IndexOf("B", 1), slots);
  EXPECT_EQ(Enrol("B", 1, three), ID_OK);
  // A has slot 0, and B gets slot 1 on the retry, so the failed attempt used up no slot.
  EXPECT_EQ(IndexOf("B", 1), 1u);
}

TEST_F(EnrolFiles, DeletionFreesSlotsAndWipesTheirTemplates) {
  ASSERT_EQ(Enrol("A", 1, three), ID_OK);
  ASSERT_EQ(Enrol("B", 1, three), ID_OK);
  // The slots are now 0 for A's finger 1, 1 for B's and 2 for A's finger 2, so deleting A leaves a
  // gap on both sides of B.
  ASSERT_EQ(Enrol("A", 2, three), ID_OK);
  // A is enrolled but has no finger 3. That gets the same answer as an unknown user.
  EXPECT_EQ(IDMgrHelper::DeleteUserFinger(1, "A", 3), ID_USER_NOT_ENROLLED);
  EXPECT_EQ(IDMgrHelper::DeleteUser(1, "nobody"), ID_USER_NOT_ENROLLED);
  EXPECT_EQ(IDMgrHelper::DeleteUser(1, "A"), ID_OK);
  {
    // The inner scope drops the opened tables before the enrolments below write to the same files.
    IDGroupFiles f;
    ASSERT_EQ(IDMgrHelper::OpenGroupFiles(1, kIDTable378 | kIDTable1ToN, f), ID_OK);
    for (uint32_t index : {0u, 2u})
      for (IDTable* t : {static_cast<IDTable*>(f.table378.get()), static_cast<IDTable*>(f.table1ToN.get())}) {
        const IDInstanceList* list = t->GetFingerByIndex(index);
        // A freed slot can still be read: it yields a list of zeroed instances, not null.
        ASSERT_NE(list, nullptr);
        for (const auto& slot : *list) EXPECT_EQ(slot, Bytes(slot.size(), 0)) << index;
      }
  }
  // The freed slots are reused in physical order.
  ASSERT_EQ(Enrol("C", 1, three), ID_OK);
  ASSERT_EQ(Enrol("C", 2, three), ID_OK);
  EXPECT_EQ(IndexOf("C", 1), 0u);
  EXPECT_EQ(IndexOf("C", 2), 2u);
  EXPECT_EQ(IDMgrHelper::DeleteUserFinger(1, "C", 2), ID_OK);
  EXPECT_EQ(IndexOf("C", 2), IndexOf("nobody", 1));
}

TEST_F(EnrolFiles, NoDeletionWhileEitherManagerHoldsTheGroup) {
  ASSERT_EQ(Enrol("A", 1, three), ID_OK);
  ASSERT_EQ(IDMgrHelper::CreateDB(2, 2, 2, 3, 1), ID_OK);
  // The same user name in a second group that is not loaded. Its deletion at the end shows that
  // the refusal depends on the group and not on the user.
  ASSERT_EQ(Enrol("A", 1, three, 2), ID_OK);
  g_p12N = new IDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
  ASSERT_EQ(g_p12N->SetGroupID(1), ID_OK);
  // Taken after SetGroupID, so the comparison covers the refused deletions alone and not the
  // loading.
  const Bytes dir = testsupport::readFileBytes(Set(1, "Dir.bin"));
  // The group is held by the own back end's manager, yet the matcher back end's helper refuses
  // too, so each helper has to look beyond its own manager.
  EXPECT_EQ(TarnicIDMgrHelper::DeleteUser(1, "A"), ID_GROUP_LOADED);
  EXPECT_EQ(IDMgrHelper::DeleteUserFinger(1, "A", 1), ID_GROUP_LOADED);
  EXPECT_EQ(testsupport::readFileBytes(Set(1, "Dir.bin")), dir);
  EXPECT_EQ(IDMgrHelper::DeleteUser(2, "A"), ID_OK);
}

TEST(EnrolTruncate, CutToTheBudget) {
  const Bytes big = Finger(7, 0, 0, 120);  // 32 + 6 x 120 bytes
  Bytes out(512, 0);
  uint32_t size = 0;
  ASSERT_TRUE(IDMgr::Truncate378(512, big.data(), uint32_t(big.size()), out.data(), size));
  // The input is 752 bytes long, so it cannot fit whole. With 32 bytes kept for the headers, 512
  // leaves room for at most 80 of the 120 six-byte entries.
  EXPECT_LE(size, 512u);
  EXPECT_EQ(std::memcmp(out.data(), "FMR\0", 4), 0);
  // A record stating more than it holds.
  EXPECT_FALSE(IDMgr::Truncate378(512, big.data(), 100, out.data(), size));
}

// ---- matcher back end ----

using TarnicEnrolFiles = tarnictest::GroupFixture;

TEST_F(TarnicEnrolFiles, StoredAsUserRecordsVerifiedAndWipedOnDeletion) {
  const std::vector<tarnictest::User> users = tarnictest::MakeUsers(2);
  const Bytes in = Slots({users[0].probe, users[0].probe, users[0].probe});
  int32_t self = 0;
  ASSERT_EQ(TarnicIDMgrHelper::GetMatchScore(users[0].probe.data(), uint32_t(users[0].probe.size()),
                                             users[0].probe.data(), uint32_t(users[0].probe.size()), self),
            ID_OK);
  IDSecurityParameters s{};
  ASSERT_EQ(TarnicIDMgrHelper::GetSecurityParameters(&s), ID_OK);
  // One below the score of the probe against itself, so the identical probe still passes and
  // little else can.
  s.nWords[8] = uint32_t(self - 1);
  ASSERT_EQ(TarnicIDMgrHelper::SetSecurityParameters(&s), ID_OK);
  // Two instances where the group takes three. The full enrolment that follows succeeds, so the
  // refusal left no record of user0 behind.
  EXPECT_EQ(TarnicIDMgrHelper::EnrollTemplate(7, in.data(), 2, 2, "user0", true), ID_PARAMETER);
  ASSERT_EQ(TarnicIDMgrHelper::EnrollTemplate(7, in.data(), 3, 2, "user0", true), ID_OK);
  EXPECT_EQ(TarnicIDMgrHelper::EnrollTemplate(7, in.data(), 3, 2, "user0", true), ID_USER_EXISTS);
  int32_t finger = 0, score = 0;
  EXPECT_EQ(TarnicIDMgrHelper::VerifyUser(7, "user0", finger, users[0].probe.data(), uint32_t(users[0].probe.size()),
                                          score, true),
            ID_MATCH);
  // The finger went in as 0 and comes back as 2, the number user0 was enrolled under.
  EXPECT_EQ(finger, 2);
  {
    IDGroupFiles f;
    ASSERT_EQ(TarnicIDMgrHelper::OpenGroupFiles(7, kIDTableTarnic, f), ID_OK);
    const IDInstanceList* list = f.tableTarnic->GetFingerByIndex(0);
    ASSERT_NE(list, nullptr);
    // Compared with the user's slot bytes and not with the probe that was handed in, since the
    // table holds the matcher's own record form.
    for (const auto& slot : *list) EXPECT_EQ(slot, users[0].slot);
  }
  EXPECT_EQ(TarnicIDMgrHelper::DeleteUserFinger(7, "user0", 2), ID_OK);
  // Opened afresh after the deletion, so the zeros are read from the files and not from the list
  // held in the scope above.
  IDGroupFiles f;
  ASSERT_EQ(TarnicIDMgrHelper::OpenGroupFiles(7, kIDTableTarnic, f), ID_OK);
  const IDInstanceList* list = f.tableTarnic->GetFingerByIndex(0);
  ASSERT_NE(list, nullptr);
  for (const auto& slot : *list) EXPECT_EQ(slot, Bytes(slot.size(), 0));
}

}  // namespace

namespace {

TEST_F(TarnicEnrolFiles, IntoTheLoadedGalleryFoundWithoutAReload) {
  const std::vector<tarnictest::User> users = tarnictest::MakeUsers(3);
  tarnictest::FillGroup(7, {users[0], users[1]});
  g_p12NTarnic = new TarnicIDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
  ASSERT_EQ(g_p12NTarnic->SetGroupID(7), ID_OK);
  // Two users with one finger of three instances each make six entries. The enrolment below adds
  // three more, hence 9.
  ASSERT_EQ(g_p12NTarnic->GetGalleryCountForTest(), 6u);
  const Bytes& probe = users[2].probe;
  auto score = [&probe](const Bytes& other) {
    int32_t s = 0;
    // EXPECT and not ASSERT, because the lambda returns a value and a fatal assertion needs a void
    // function.
    EXPECT_EQ(TarnicIDMgrHelper::GetMatchScore(probe.data(), uint32_t(probe.size()), other.data(),
                                               uint32_t(other.size()), s),
              ID_OK);
    return s;
  };
  const int32_t cross = std::max(score(users[0].probe), score(users[1].probe));
  // The threshold set below is cross, so the test can tell the users apart only if the new probe
  // scores higher against itself than against both enrolled users.
  ASSERT_GT(score(probe), cross);
  IDSecurityParameters s{};
  ASSERT_EQ(TarnicIDMgrHelper::GetSecurityParameters(&s), ID_OK);
  s.nWords[7] = 1;
  s.nWords[8] = uint32_t(cross);
  ASSERT_EQ(TarnicIDMgrHelper::SetSecurityParameters(&s), ID_OK);
  IDMatchCandidate c{};
  uint32_t count = 0;
  // The control: at this threshold neither enrolled user is found, so the later hit has to come
  // from the new record.
  EXPECT_EQ(g_p12NTarnic->Identify(probe.data(), uint32_t(probe.size()), &c, count), ID_USER_NOT_FOUND);
  const Bytes in = Slots({probe, probe, probe});
  // Stored with flush false: present at once.
  ASSERT_EQ(TarnicIDMgrHelper::EnrollTemplate(7, in.data(), 3, 2, "user2", false), ID_OK);
  EXPECT_EQ(g_p12NTarnic->GetGalleryCountForTest(), 9u);
  EXPECT_EQ(g_p12NTarnic->GetRecordIndexForTest(2), 2u);
  EXPECT_EQ(g_p12NTarnic->Identify(probe.data(), uint32_t(probe.size()), &c, count), ID_USER_FOUND);
  EXPECT_EQ(std::string(c.szUserID), "user2");
  EXPECT_EQ(TarnicIDMgrHelper::ValidateBeforeEnrollment(7, 3, 2, "user2"), ID_USER_EXISTS);
  // Deletion waits for the unload.
  EXPECT_EQ(TarnicIDMgrHelper::DeleteUser(7, "user2"), ID_GROUP_LOADED);
}

}  // namespace

}  // namespace READER_UNITY_ID

namespace READER_UNITY_ID {

namespace {

// The published ANSI-378 example carries no ridge block of the matcher, so the matcher back end
// cannot store it: that is the record's own content, answered 11 from the files and through the
// loaded manager alike, as the own back end answers the records it refuses; never 21.
TEST_F(EnrolFiles, ARecordTheMatcherRefusesIsABadRecordOnEveryBackEnd) {
  const Bytes annex = testsupport::readFileBytes(testsupport::testdataPath("vectors/ansi378-2004-annexB2-example.fmr"));
  // Checks that the vector is the expected one before the refusals below are put down to its
  // content.
  ASSERT_EQ(annex.size(), 343u);
  ASSERT_EQ(IDMgrHelper::CreateDB(2, 2, 1, 1, 0x1), ID_OK);
  // Group 3 has the matcher's flag alone and group 4 has flag 1 as well, so the refusal is tested
  // with both flag sets.
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(3, 2, 1, 1, 0x10), ID_OK);
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(4, 2, 1, 1, 0x11), ID_OK);
  const Bytes in = Slots({annex});
  // The own back end stores the same bytes, so the record is well formed and the refusals below
  // are the matcher's.
  EXPECT_EQ(IDMgrHelper::EnrollTemplate(2, in.data(), 1, 1, "own", true), ID_OK);
  for (uint32_t group : {3u, 4u}) {
    SCOPED_TRACE("group " + std::to_string(group));
    const Bytes dir = testsupport::readFileBytes(Set(group, "Dir.bin"));
    EXPECT_EQ(TarnicIDMgrHelper::EnrollTemplate(group, in.data(), 1, 1, "matcher", true), ID_PARAMETER);
    // The same enrolment again, now with the group loaded, which has to give the same answer as
    // the one served from the files.
    g_p12NTarnic = new TarnicIDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
    ASSERT_EQ(g_p12NTarnic->SetGroupID(group), ID_OK);
    EXPECT_EQ(TarnicIDMgrHelper::EnrollTemplate(group, in.data(), 1, 1, "matcher", true), ID_PARAMETER);
    delete g_p12NTarnic;
    // The helpers look at this global. It has to be null again so that the next pass starts from
    // the files and does not use the deleted manager.
    g_p12NTarnic = nullptr;
    EXPECT_EQ(TarnicIDMgrHelper::VerifyUserExists(group, "matcher", 1, false), ID_USER_NOT_ENROLLED);
    // Neither of the two refused enrolments may have touched the directory, not even to reserve a
    // slot.
    EXPECT_EQ(testsupport::readFileBytes(Set(group, "Dir.bin")), dir);
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
