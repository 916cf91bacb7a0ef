// Deletions from the matcher back end's loaded group leave its gallery at once, and the 16 of
// an enrolment, deletion or verification on a group whose files are missing or unreadable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/tests/identification/lib1ton_search_support.h"
#include "engine/tests/identification/tarnic_identify_support.h"
#include "testsupport/files.h"

namespace READER_UNITY_ID {

namespace {

using idsearchtest::Bytes;

using idmgrtest::Slots;

// Runs the matcher back end's loaded group and its files side by side, then breaks group files one
// at a time. In the deletion tests users are enrolled through the static helper into group 7, a
// manager placed in g_p12NTarnic loads the group, and later enrolments through the helper show up
// in that manager's gallery. Results are checked three ways: by identification, by gallery counts
// and positions, and by reading the slots back from the files. The second fixture builds a fresh
// group on either back end for each damaged file and expects the same file error from the calls
// that follow.
class TarnicDeleteLoaded : public tarnictest::GroupFixture {
 protected:
  // The id is passed apart from the user, so one generated finger can be stored under another
  // name. Each enrolment holds three copies of the probe and so adds three gallery records.
  int32_t Enrol(const tarnictest::User& u, const std::string& id) {
    const Bytes in = Slots({u.probe, u.probe, u.probe});
    return TarnicIDMgrHelper::EnrollTemplate(7, in.data(), 3, u.finger, id.c_str(), true);
  }
  // The user id the loaded group identifies the probe as, or "" when it is not identified.
  std::string Identified(const Bytes& probe) {
    IDMatchCandidate c{};
    uint32_t count = 0;
    // Needs g_p12NTarnic to be set with the group loaded. A code other than found or not found
    // fails the test here, so an error is not mistaken for the empty answer.
    const int32_t rc = g_p12NTarnic->Identify(probe.data(), uint32_t(probe.size()), &c, count);
    EXPECT_TRUE(rc == ID_USER_FOUND || rc == ID_USER_NOT_FOUND) << rc;
    return rc == ID_USER_FOUND ? std::string(c.szUserID) : "";
  }
  // The threshold above every score between different users.
  void ThresholdAboveCrossScores(const std::vector<tarnictest::User>& users) {
    // Both orders of a pair are scored, so the maximum does not rely on the score being symmetric.
    // A finger's score against itself is left out: with cross scores of 40 and 55 the result is
    // 55.
    int32_t cross = 0;
    for (size_t a = 0; a < users.size(); ++a)
      for (size_t b = 0; b < users.size(); ++b) {
        int32_t s = 0;
        ASSERT_EQ(TarnicIDMgrHelper::GetMatchScore(users[a].probe.data(), uint32_t(users[a].probe.size()),
                                                   users[b].probe.data(), uint32_t(users[b].probe.size()), s),
                  ID_OK);
        if (a != b) cross = std::max(cross, s);
      }
    // The current parameters are read first so that the words not set here keep their values. A
    // score has to lie above word 8 to identify, so the highest cross score itself is still
    // refused.
    IDSecurityParameters s{};
    ASSERT_EQ(TarnicIDMgrHelper::GetSecurityParameters(&s), ID_OK);
    s.nWords[7] = 1;
    s.nWords[8] = uint32_t(cross);
    ASSERT_EQ(TarnicIDMgrHelper::SetSecurityParameters(&s), ID_OK);
  }
  // Opens the files anew, so the answer comes from storage and not from the manager's gallery. A
  // finger without exactly three instances gives empty bytes, which equal neither a wiped slot nor
  // a stored record.
  Bytes StoredSlot(uint32_t p) {
    IDGroupFiles f;
    EXPECT_EQ(TarnicIDMgrHelper::OpenGroupFiles(7, kIDTableTarnic, f), ID_OK);
    const IDInstanceList* list = f.tableTarnic->GetFingerByIndex(p);
    return list != nullptr && list->size() == 3u ? (*list)[2] : Bytes{};
  }
};

TEST_F(TarnicDeleteLoaded, DeletedUsersLeaveTheGalleryAndTheirSlotsAreReused) {
  const std::vector<tarnictest::User> users = tarnictest::MakeUsers(3);
  ThresholdAboveCrossScores(users);
  for (const auto& u : users) ASSERT_EQ(Enrol(u, u.id), ID_OK) << u.id;

  // The users are already in the files, yet a manager that has loaded no group refuses to delete
  // them.
  TarnicIDMgr unloaded(_K600_SENSOR_TYPE::Tellis, &fs);
  EXPECT_EQ(unloaded.DeleteUser("user0"), ID_NOT_INITIALIZED);
  g_p12NTarnic = new TarnicIDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
  ASSERT_EQ(g_p12NTarnic->SetGroupID(7), ID_OK);
  for (const auto& u : users) EXPECT_EQ(Identified(u.probe), u.id);

  // Neither refusal may touch the gallery: user1 has finger 2 but not 3, and the count stays at
  // three users times three instances, 9.
  EXPECT_EQ(g_p12NTarnic->DeleteUserFinger("user1", 3), ID_USER_NOT_ENROLLED);
  EXPECT_EQ(g_p12NTarnic->DeleteUser("nobody"), ID_USER_NOT_ENROLLED);
  EXPECT_EQ(g_p12NTarnic->GetGalleryCountForTest(), 9u);
  ASSERT_EQ(g_p12NTarnic->DeleteUser("user1"), ID_OK);
  EXPECT_EQ(g_p12NTarnic->GetGalleryCountForTest(), 6u);
  // Slot 2 has moved up to position 1, so a gallery position is not a slot number once something
  // has been deleted.
  EXPECT_EQ(g_p12NTarnic->GetRecordIndexForTest(1), 2u);
  EXPECT_EQ(Identified(users[1].probe), "");
  EXPECT_EQ(Identified(users[0].probe), "user0");
  EXPECT_EQ(Identified(users[2].probe), "user2");
  // Freeing a slot also zeroes its stored record, and the same user and finger may then be
  // enrolled again.
  EXPECT_EQ(StoredSlot(1), Bytes(IDTarnicPropRecordTable::kSlotSize, 0));
  EXPECT_EQ(TarnicIDMgrHelper::ValidateBeforeEnrollment(7, 3, 2, "user1"), ID_OK);

  // The freed slot is claimed again, its records appended and found.
  ASSERT_EQ(Enrol(users[1], "again"), ID_OK);
  // Slot 1 now sits at position 2, behind slot 2: the gallery follows the order of arrival, not
  // slot order.
  EXPECT_EQ(g_p12NTarnic->GetRecordIndexForTest(2), 1u);
  EXPECT_EQ(StoredSlot(1), users[1].slot);
  EXPECT_EQ(Identified(users[1].probe), "again");

  // This is user0's only finger, so removing it takes the user out of the gallery: 9 records
  // become 6.
  ASSERT_EQ(g_p12NTarnic->DeleteUserFinger("user0", 2), ID_OK);
  EXPECT_EQ(g_p12NTarnic->GetGalleryCountForTest(), 6u);
  EXPECT_EQ(Identified(users[0].probe), "");
  EXPECT_EQ(Identified(users[1].probe), "again");
  EXPECT_EQ(Identified(users[2].probe), "user2");
  EXPECT_EQ(StoredSlot(0), Bytes(IDTarnicPropRecordTable::kSlotSize, 0));
  // What the manager holds is what the files hold.
  delete g_p12NTarnic;
  g_p12NTarnic = new TarnicIDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
  ASSERT_EQ(g_p12NTarnic->SetGroupID(7), ID_OK);
  EXPECT_EQ(g_p12NTarnic->GetGalleryCountForTest(), 6u);
  EXPECT_EQ(Identified(users[0].probe), "");
  EXPECT_EQ(Identified(users[1].probe), "again");
}

TEST_F(TarnicDeleteLoaded, AFailedWriteTakesBackWhatItFreed) {
  const std::vector<tarnictest::User> users = tarnictest::MakeUsers(3);
  ThresholdAboveCrossScores(users);
  // "P" holds slots 0 and 1, "Q" slot 2.
  ASSERT_EQ(Enrol(users[0], "P"), ID_OK);
  // P already holds finger 2 from the first enrolment, so the second one goes in under finger 3
  // and claims a slot of its own.
  tarnictest::User second = users[1];
  second.finger = 3;
  ASSERT_EQ(Enrol(second, "P"), ID_OK);
  ASSERT_EQ(Enrol(users[2], "Q"), ID_OK);
  g_p12NTarnic = new TarnicIDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
  ASSERT_EQ(g_p12NTarnic->SetGroupID(7), ID_OK);
  // Slot 0 is freed (its check value, then its active byte), the write freeing slot 1 fails:
  // slot 0 is taken back, and P is there whole as the 21 says.
  fs.failWrite = fs.writes + 3;
  EXPECT_EQ(g_p12NTarnic->DeleteUser("P"), ID_INTERNAL);
  // Switches the injected failure off, so that the second deletion below can complete.
  fs.failWrite = 0;
  EXPECT_EQ(g_p12NTarnic->GetGalleryCountForTest(), 9u);
  EXPECT_EQ(Identified(users[0].probe), "P");
  EXPECT_EQ(Identified(users[1].probe), "P");
  EXPECT_EQ(Identified(users[2].probe), "Q");
  // Both records must still be whole after the failed deletion; a slot wiped before every slot of
  // the user was freed could not simply be taken back.
  EXPECT_EQ(StoredSlot(0), users[0].slot);
  EXPECT_EQ(StoredSlot(1), users[1].slot);
  ASSERT_EQ(g_p12NTarnic->DeleteUser("P"), ID_OK);
  // Both fingers of P go in one call: 9 less 2 times 3 leaves Q's 3 records.
  EXPECT_EQ(g_p12NTarnic->GetGalleryCountForTest(), 3u);
  EXPECT_EQ(Identified(users[0].probe), "");
  EXPECT_EQ(Identified(users[1].probe), "");
  EXPECT_EQ(Identified(users[2].probe), "Q");
  EXPECT_EQ(StoredSlot(0), Bytes(IDTarnicPropRecordTable::kSlotSize, 0));
}

// ---- groups whose files are missing or unreadable ----

class BrokenGroupFiles : public idmgrtest::MgrFixture {
 protected:
  // Both back ends get the same shape, 4 users of 2 fingers with 3 instances, which leaves room
  // for a second user. A refused enrolment is therefore not a full group.
  static int32_t Create(bool matcher, uint32_t group, uint32_t flags) {
    return matcher ? TarnicIDMgrHelper::CreateDB(group, 4, 2, 3, flags) : IDMgrHelper::CreateDB(group, 4, 2, 3, flags);
  }
  // The score table outlives a single test, so it is put back to 0 before the base fixture cleans
  // up.
  void TearDown() override {
    TarnicV2_SetScoreTransformTable(0);
    MgrFixture::TearDown();
  }
};

// A table that is missing, or a table or Dir.bin there but not a regular file of its
// size (a folder in a table's place, an empty Dir.bin), is damage: 13 at every use, and the
// group is neither made again over it nor written.
TEST_F(BrokenGroupFiles, AMissingOrBrokenFileIsDamageAtEveryCall) {
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  const tarnictest::User user = tarnictest::MakeUsers(1)[0];
  const Bytes own = idsearchtest::Finger(1000);
  enum Break { kRemove, kDirectory, kEmpty };
  struct Case {
    bool matcher;
    uint32_t flags;
    const char* file;
    Break how;
  } cases[] = {
      {false, 1, "378Table.bin", kRemove},
      {false, 1, "1ToNT.bin", kRemove},
      {false, 9, "1ToNT.bin", kDirectory},
      {false, 12, "378Table.bin", kDirectory},
      {true, 0x11, "TarnicPropRecordTable.bin", kRemove},
      {true, 0x15, "TarnicPropRecordTable.bin", kDirectory},
      {false, 1, "Dir.bin", kEmpty},
      {true, 0x11, "Dir.bin", kEmpty},
  };
  uint32_t group = 0;
  for (const Case& c : cases) {
    // Each case has a group number of its own, so damage from one case cannot affect the next.
    ++group;
    SCOPED_TRACE(std::string(c.file) + " of group " + std::to_string(group));
    const Bytes& probe = c.matcher ? user.probe : own;
    const Bytes in = Slots({probe, probe, probe});
    auto enrol = [&](const char* id) {
      return c.matcher ? TarnicIDMgrHelper::EnrollTemplate(group, in.data(), 3, 2, id, true)
                       : IDMgrHelper::EnrollTemplate(group, in.data(), 3, 2, id, true);
    };
    ASSERT_EQ(Create(c.matcher, group, c.flags), ID_OK);
    if (c.matcher) {
      int32_t self = 0;
      ASSERT_EQ(TarnicIDMgrHelper::GetMatchScore(probe.data(), uint32_t(probe.size()), probe.data(),
                                                 uint32_t(probe.size()), self),
                ID_OK);
      IDSecurityParameters s{};
      ASSERT_EQ(TarnicIDMgrHelper::GetSecurityParameters(&s), ID_OK);
      // Places the threshold one below the probe's score against itself, so an exact match just
      // clears it: a self score of 100 gives 99.
      s.nWords[8] = uint32_t(self - 1);
      ASSERT_EQ(TarnicIDMgrHelper::SetSecurityParameters(&s), ID_OK);
    }
    // A is stored while the files are still whole, so the calls below name a user who really was
    // enrolled.
    ASSERT_EQ(enrol("A"), ID_OK);
    const std::string path = Set(group, c.file);
    // The file goes first in every case; a folder or an empty file then takes its place where the
    // case asks for one.
    std::filesystem::remove(path);
    if (c.how == kDirectory) std::filesystem::create_directory(path);
    if (c.how == kEmpty) idtest::WriteFile(path, {});
    // Taken after the damage, so when Dir.bin is itself the broken file the copy is empty and must
    // stay empty.
    const Bytes dir = testsupport::readFileBytes(Set(group, "Dir.bin"));
    uint32_t flags = 0;
    EXPECT_EQ(c.matcher ? TarnicIDMgrHelper::GetDBFlags(group, flags) : IDMgrHelper::GetDBFlags(group, flags),
              ID_FILE);
    // The file error comes before any answer about the user: B is new and A is already enrolled,
    // yet both get the same code.
    EXPECT_EQ(enrol("B"), ID_FILE);
    EXPECT_EQ(enrol("A"), ID_FILE);
    EXPECT_EQ(c.matcher ? TarnicIDMgrHelper::ValidateBeforeEnrollment(group, 3, 2, "B")
                        : IDMgrHelper::ValidateBeforeEnrollment(group, 3, 2, "B"),
              ID_FILE);
    EXPECT_EQ(c.matcher ? TarnicIDMgrHelper::DeleteUser(group, "A") : IDMgrHelper::DeleteUser(group, "A"),
              ID_FILE);
    EXPECT_EQ(c.matcher ? TarnicIDMgrHelper::DeleteUserFinger(group, "A", 2)
                        : IDMgrHelper::DeleteUserFinger(group, "A", 2),
              ID_FILE);
    // Creating the group again with the same arguments must not fill in the damaged file.
    EXPECT_EQ(Create(c.matcher, group, c.flags), ID_FILE);
    EXPECT_EQ(testsupport::readFileBytes(Set(group, "Dir.bin")), dir);
    int32_t finger = 0, score = 0;
    // A was enrolled with this very probe, so only the damage stands between this call and a
    // match.
    EXPECT_EQ(c.matcher ? TarnicIDMgrHelper::VerifyUser(group, "A", finger, probe.data(), uint32_t(probe.size()),
                                                        score, true)
                        : IDMgrHelper::VerifyUser(group, "A", finger, probe.data(), uint32_t(probe.size()), score,
                                                  true),
              ID_FILE);
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
