// A database written before stored records had check values (testdata/iddb/unchecked, see
// testdata/README.md) still opens: every group loads, lists, verifies and identifies what was
// enrolled, and takes new enrolments. Its records are unchecked; its headers are still held
// against the group directory and the tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/identification/ILib1ToN.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/tests/identification/lib1ton_search_support.h"
#include "engine/tests/identification/tarnic_identify_support.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"

namespace READER_UNITY_ID {

namespace fsys = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr _K600_SENSOR_TYPE kSensor = _K600_SENSOR_TYPE::Tellis;

// Lays the same record at the start of n slots and leaves the rest of each slot zero. The record
// must not be longer than kSlotSize, or the last copy would run past the buffer.
Bytes Slots(const Bytes& record, uint32_t n) {
  Bytes out(size_t(ILib1ToN::kSlotSize) * n, 0);
  for (uint32_t i = 0; i < n; ++i) std::memcpy(&out[ILib1ToN::kSlotSize * i], record.data(), record.size());
  return out;
}

class Unchecked : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests work on a copy, since they enrol, delete and overwrite files, and the first test
    // compares the copy with the stored original afterwards.
    fsys::copy(testsupport::testdataPath("iddb/unchecked"), root.path(),
               fsys::copy_options::recursive | fsys::copy_options::overwrite_existing);
    ILib1ToN::ResetForTest();
    ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
    ASSERT_EQ(ILib1ToN::SetFileService(kSensor, &fs), ID_OK);
  }
  void TearDown() override {
    ILib1ToN::ResetForTest();
    // The score table is shared by the whole process, so it is put back to 0 for the tests that
    // follow.
    TarnicV2_SetScoreTransformTable(0);
  }
  std::string Set(uint32_t group, const std::string& name) const {
    return root.path() + "/Set" + std::to_string(group) + "/" + name;
  }
  // The matcher's threshold above every score of one of its users against another's.
  void MatcherThresholdAboveCrossScores() {
    int32_t cross = 0;
    // Both orders of a pair are scored, six calls for three users, so the result does not depend
    // on the score being the same either way round. A pair that cannot be scored is left out.
    for (size_t a = 0; a < matcherUsers.size(); ++a)
      for (size_t b = 0; b < matcherUsers.size(); ++b) {
        int32_t s = 0;
        const Bytes &x = matcherUsers[a].probe, &y = matcherUsers[b].probe;
        if (a == b) continue;
        if (TarnicIDMgrHelper::GetMatchScore(x.data(), uint32_t(x.size()), y.data(), uint32_t(y.size()), s) == ID_OK)
          cross = std::max(cross, s);
      }
    IDSecurityParameters s{};
    ASSERT_EQ(TarnicIDMgrHelper::GetSecurityParameters(&s), ID_OK);
    // Word 8 becomes the highest cross score itself, which is enough because a match has to score
    // more than word 8.
    s.nWords[8] = uint32_t(cross);
    ASSERT_EQ(TarnicIDMgrHelper::SetSecurityParameters(&s), ID_OK);
  }
  // The count goes in as the room in the list, four candidates. The first candidate is copied out
  // whatever the status, so best means something only after ID_USER_FOUND.
  int32_t Identify(ILib1ToN* mgr, const Bytes& probe, IDMatchCandidate& best) {
    std::vector<IDMatchCandidate> c(4);
    uint32_t count = uint32_t(c.size());
    const int32_t rc = mgr->Identify(probe.data(), uint32_t(probe.size()), c.data(), count);
    best = c[0];
    return rc;
  }

  testsupport::TempDir root;
  idmgrtest::TestFileService fs;
  // Group 3 is expected to answer to these probes, so MakeUsers must go on giving the users that
  // were enrolled in the stored database.
  const std::vector<tarnictest::User> matcherUsers = tarnictest::MakeUsers(3);
};

TEST_F(Unchecked, EveryGroupOpensAndAnswersWhatWasEnrolled) {
  ASSERT_EQ(ILib1ToN::SetRootPath(root.path().c_str()), ID_OK);
  MatcherThresholdAboveCrossScores();
  int32_t groups = 0;
  ASSERT_EQ(ILib1ToN::GetTotalNumberOfGroups(groups), ID_OK);
  EXPECT_EQ(groups, 3);

  // Group 1: the own back end, generalised, three instances a finger; U1 was deleted.
  struct Record {
    const char* user;
    uint32_t finger, seed;
  };
  const Record own[] = {{"U0", 1, 5000}, {"U0", 2, 5001}, {"U2", 1, 5003}};
  // Logical indices run over the remaining records without a gap: 0 and 1 are U0's two fingers and
  // 2 is U2, although U1 was enrolled between them.
  for (int16_t i = 0; i < 3; ++i) {
    char id[32] = {};
    uint32_t finger = 0, instances = 0;
    // Filled with 0xEE so that an instance the call did not write cannot pass for a stored one.
    Bytes out(3 * 512, 0xEE);
    ASSERT_EQ(ILib1ToN::GetUserByLogicalIndex(1, i, id, finger, instances, out.data()), ID_OK) << i;
    EXPECT_STREQ(id, own[i].user);
    EXPECT_EQ(finger, own[i].finger);
    EXPECT_EQ(instances, 3u);
    const Bytes f = idsearchtest::Finger(own[i].seed);
    // The instances lie 512 bytes apart. The comparison covers the length of the record and not
    // the rest of its slot.
    for (uint32_t k = 0; k < 3; ++k) EXPECT_TRUE(std::equal(f.begin(), f.end(), out.begin() + 512 * k)) << i;
  }
  char id[32] = {};
  uint32_t finger = 0, instances = 0;
  Bytes out(3 * 2048);
  // Three records remain, so index 3 is the first one past the end.
  EXPECT_EQ(ILib1ToN::GetUserByLogicalIndex(1, 3, id, finger, instances, out.data()), ID_RECORD_NOT_FOUND);
  EXPECT_EQ(ILib1ToN::VerifyUserExists(1, "U1", 1, true), ID_USER_NOT_ENROLLED);
  ILib1ToN* mgr = ILib1ToN::GetInterface(kSensor, &fs, 1);
  ASSERT_NE(mgr, nullptr);
  ASSERT_EQ(mgr->SetGroupID(1), ID_OK);
  IDMatchCandidate best{};
  for (const Record& r : own) {
    ASSERT_EQ(Identify(mgr, idsearchtest::Finger(r.seed), best), ID_USER_FOUND) << r.seed;
    EXPECT_STREQ(best.szUserID, r.user);
    EXPECT_EQ(best.nFinger, int32_t(r.finger));
  }
  EXPECT_EQ(Identify(mgr, idsearchtest::Finger(5002), best), ID_USER_NOT_FOUND);  // the deleted U1's
  // Each group's manager is destroyed before the next is asked for, as groups 1 and 3 use
  // different back ends.
  ASSERT_TRUE(ILib1ToN::Destroy());

  // Group 2: own and verification-only.
  for (const Record& r : {Record{"V0", 4, 5100}, Record{"V1", 4, 5101}}) {
    const Bytes probe = idsearchtest::Finger(r.seed);
    int32_t score = 0;
    // The finger is passed by reference and may be changed by the call, so it is set again for
    // each user. The last argument, false, holds the check to this finger.
    finger = 4;
    EXPECT_EQ(ILib1ToN::VerifyUser(2, r.user, finger, probe.data(), uint32_t(probe.size()), score, false), ID_MATCH);
  }
  mgr = ILib1ToN::GetInterface(kSensor, &fs, 2);
  ASSERT_NE(mgr, nullptr);
  EXPECT_EQ(mgr->SetGroupID(2), ID_OK);
  ASSERT_TRUE(ILib1ToN::Destroy());

  // Group 3: the matcher back end.
  mgr = ILib1ToN::GetInterface(kSensor, &fs, 3);
  ASSERT_NE(mgr, nullptr);
  ASSERT_EQ(mgr->SetGroupID(3), ID_OK);
  for (const tarnictest::User& u : matcherUsers) {
    ASSERT_EQ(Identify(mgr, u.probe, best), ID_USER_FOUND) << u.id;
    EXPECT_EQ(best.szUserID, u.id);
    EXPECT_EQ(best.nFinger, int32_t(u.finger));
  }
  ASSERT_TRUE(ILib1ToN::Destroy());
  // Nothing was written to them by opening and reading.
  for (const char* name : {"Set1/Dir.bin", "Set1/378Table.bin", "Set1/1ToNT.bin", "Set3/TarnicPropRecordTable.bin",
                           "GroupDir.bin"})
    EXPECT_EQ(testsupport::readFileBytes(root.path() + "/" + name),
              testsupport::readFileBytes(testsupport::testdataPath(std::string("iddb/unchecked/") + name)))
        << name;
  // Opening and reading must not add check values to a database that has none.
  EXPECT_FALSE(fsys::exists(Set(1, "RecordCheck.bin")));
}

// Makes three changes, drops the state in memory and opens the database again, so that the answers
// have to come from what reached the files.
TEST_F(Unchecked, TakesNewEnrolmentsAndDeletions) {
  ASSERT_EQ(ILib1ToN::SetRootPath(root.path().c_str()), ID_OK);
  MatcherThresholdAboveCrossScores();
  const Bytes f = idsearchtest::Finger(5200);
  const Bytes in = Slots(f, 3);
  // Into the slot U1 left.
  ASSERT_EQ(ILib1ToN::EnrollTemplate(1, in.data(), 3, 3, "U9", true), ID_OK);
  const Bytes m = Slots(matcherUsers[0].probe, 2);
  ASSERT_EQ(ILib1ToN::EnrollTemplate(3, m.data(), 2, 5, "again", true), ID_OK);
  ASSERT_EQ(ILib1ToN::DeleteUserFinger(1, "U0", 2), ID_OK);
  // Read again from the start.
  ILib1ToN::ResetForTest();
  // The file service and the root path are set again in the order of the first opening.
  ASSERT_EQ(ILib1ToN::SetFileService(kSensor, &fs), ID_OK);
  ASSERT_EQ(ILib1ToN::SetRootPath(root.path().c_str()), ID_OK);
  ILib1ToN* mgr = ILib1ToN::GetInterface(kSensor, &fs, 1);
  ASSERT_NE(mgr, nullptr);
  ASSERT_EQ(mgr->SetGroupID(1), ID_OK);
  IDMatchCandidate best{};
  ASSERT_EQ(Identify(mgr, f, best), ID_USER_FOUND);
  EXPECT_STREQ(best.szUserID, "U9");
  // Seed 5001 was U0's finger 2, deleted above. U0's finger 1 has to survive that deletion, which
  // the last line checks.
  EXPECT_EQ(Identify(mgr, idsearchtest::Finger(5001), best), ID_USER_NOT_FOUND);
  ASSERT_TRUE(ILib1ToN::Destroy());
  EXPECT_EQ(ILib1ToN::VerifyUserExists(3, "again", 5, false), ID_USER_EXISTS);
  EXPECT_EQ(ILib1ToN::VerifyUserExists(1, "U0", 1, false), ID_USER_EXISTS);
}

TEST_F(Unchecked, ItsHeadersAreStillHeldAgainstTheGroupDirectory) {
  Bytes dir = testsupport::readFileBytes(Set(3, "Dir.bin"));
  dir[4] = 1;  // two instances a finger, as its group directory entry and table say, to one
  // The change has to be on disk before SetRootPath, since the headers are judged when the
  // database is opened.
  idtest::WriteFile(Set(3, "Dir.bin"), dir);
  ASSERT_EQ(ILib1ToN::SetRootPath(root.path().c_str()), ID_OK);
  // Judged at the opening: refused at every call, its flags too.
  uint32_t flags = 0;
  EXPECT_EQ(ILib1ToN::GetDBFlags(3, flags), ID_FILE);
  EXPECT_EQ(ILib1ToN::GetInterface(kSensor, &fs, 3), nullptr);
  // GetInterface gives no manager for this group, so one is made directly to show that its own
  // SetGroupID refuses the group too.
  TarnicIDMgr mgr(kSensor, &fs);
  EXPECT_EQ(mgr.SetGroupID(3), ID_FILE);
  Bytes out(2 * 2048);
  char id[32];
  uint32_t finger = 0, instances = 0;
  EXPECT_EQ(ILib1ToN::GetUserByLogicalIndex(3, 0, id, finger, instances, out.data()), ID_FILE);
  // The refusal leaves the file as it was found; the differing header is not rewritten from the
  // group directory.
  EXPECT_EQ(testsupport::readFileBytes(Set(3, "Dir.bin")), dir);
}

}  // namespace

}  // namespace READER_UNITY_ID
