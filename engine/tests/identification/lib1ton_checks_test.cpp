// The record check file "RecordCheck.bin": its layout for a new group, the values enrolment and
// deletion leave in it on both back ends, an enrolment whose check value cannot be written
// making nothing visible, and a value torn by a short write losing no slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/IDRecordChecks.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/ByteReader.h"
#include "engine/tests/identification/lib1ton_search_support.h"
#include "engine/tests/identification/lib1ton_test_support.h"
#include "engine/tests/identification/tarnic_identify_support.h"
#include "testsupport/files.h"

namespace READER_UNITY_ID {

namespace {

using idsearchtest::Bytes;

uint32_t Word(const Bytes& b, size_t at) { return QN::ByteReader(b.data(), b.size()).Le32At(at); }
uint32_t Crc(const Bytes& b, size_t at, size_t size) { return IDRecordChecks::Crc(b.data() + at, size); }

TEST(RecordChecks, CrcIsTheCommonCrc32) {
  const char* nine = "123456789";
  EXPECT_EQ(IDRecordChecks::Crc(reinterpret_cast<const unsigned char*>(nine), 9), 0xCBF43926u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(nine);
  const uint32_t half = IDRecordChecks::CrcAdd(IDRecordChecks::kCrcStart, bytes, 4);
  EXPECT_EQ(IDRecordChecks::CrcEnd(IDRecordChecks::CrcAdd(half, bytes + 4, 5)), 0xCBF43926u);
}

TEST(RecordChecks, InitTakesOnlyTheGroupsOwnFile) {
  const IDDirectoryHdr hdr{1, 3, 2, 5, 9, 512, 2008};
  const Bytes image = IDRecordChecks::NewImage(hdr, 7, 0xA5A55A5Au, 3 * 512, 2008);
  ASSERT_EQ(image.size(), 48u + 12u * 10);
  EXPECT_EQ(Word(image, 4), 2u);
  EXPECT_EQ(Word(image, 40), 7u);
  EXPECT_EQ(Word(image, 44), 0xA5A55A5Au);
  FileServiceWin32 fs;
  IDRecordChecks checks(&fs);
  ASSERT_TRUE(checks.Init(nullptr, image.data(), image.size(), hdr));
  EXPECT_EQ(checks.Version(), 2u);
  EXPECT_EQ(checks.GroupID(), 7u);
  EXPECT_EQ(checks.EntryValue(), 0xA5A55A5Au);
  const unsigned char freeSlot[34] = {};
  EXPECT_TRUE(checks.Matches(9, IDRecordChecks::kSlot, freeSlot, sizeof freeSlot));
  IDDirectoryHdr other = hdr;
  other.nFlags = 12;
  EXPECT_FALSE(IDRecordChecks(&fs).Init(nullptr, image.data(), image.size(), other));
  EXPECT_FALSE(IDRecordChecks(&fs).Init(nullptr, image.data(), image.size() - 1, hdr));
  EXPECT_FALSE(IDRecordChecks(&fs).Init(nullptr, image.data(), 39, hdr));
  for (size_t at : {0u, 4u, 8u}) {
    Bytes bad = image;
    bad[at] ^= 1;
    EXPECT_FALSE(IDRecordChecks(&fs).Init(nullptr, bad.data(), bad.size(), hdr)) << at;
  }
  // The version-1 file of a group made before its id was kept: no id, values from byte 40.
  Bytes old(image.begin(), image.begin() + 40);
  QN::ByteWriter(&old[4], 4).Le32(1);
  old.insert(old.end(), image.begin() + 48, image.end());
  IDRecordChecks first(&fs);
  ASSERT_TRUE(first.Init(nullptr, old.data(), old.size(), hdr));
  EXPECT_EQ(first.Version(), 1u);
  EXPECT_TRUE(first.Matches(9, IDRecordChecks::kSlot, freeSlot, sizeof freeSlot));
  EXPECT_FALSE(IDRecordChecks(&fs).Init(nullptr, old.data(), old.size() + 8, hdr));
}

class CheckFile : public idmgrtest::MgrFixture {
 protected:
  // A group of three one-instance slots, one finger a user, of either back end: group 1 of the
  // own back end or group 2 of the matcher back end, and its enrolment and lookup.
  static uint32_t GroupOf(bool matcher) { return matcher ? 2 : 1; }
  static int32_t MakeGroup(bool matcher) {
    return matcher ? TarnicIDMgrHelper::CreateDB(GroupOf(true), 3, 1, 1, 0x11)
                   : IDMgrHelper::CreateDB(GroupOf(false), 3, 1, 1, 12);
  }
  static int32_t Enrol(bool matcher, const Bytes& in, const char* user) {
    return matcher ? TarnicIDMgrHelper::EnrollTemplate(GroupOf(true), in.data(), 1, 1, user, true)
                   : IDMgrHelper::EnrollTemplate(GroupOf(false), in.data(), 1, 1, user, true);
  }
  static int32_t Exists(bool matcher, const char* user) {
    return matcher ? TarnicIDMgrHelper::VerifyUserExists(GroupOf(true), user, 1, false)
                   : IDMgrHelper::VerifyUserExists(GroupOf(false), user, 1, false);
  }
  Bytes File(uint32_t group, const char* name) const { return testsupport::readFileBytes(Set(group, name)); }
  // Every slot's three values against the bytes the files hold: the slot as on disk, its
  // record of the first table, its record of the 1:N table (recordBytes 0: none).
  void ExpectValuesOfTheFiles(uint32_t group, const char* table, size_t record, size_t oneToN) {
    const Bytes checks = File(group, "RecordCheck.bin"), dir = File(group, "Dir.bin"), t = File(group, table);
    const Bytes l1n = oneToN != 0 ? File(group, "1ToNT.bin") : Bytes{};
    const size_t slots = (dir.size() - 28) / 34;
    ASSERT_EQ(checks.size(), 48 + 12 * slots);
    EXPECT_EQ(std::memcmp(checks.data(), "IDCK", 4), 0);
    EXPECT_EQ(Word(checks, 4), 2u);
    EXPECT_EQ(Word(checks, 8), 3u);
    EXPECT_TRUE(std::equal(dir.begin(), dir.begin() + 28, checks.begin() + 12));
    // The group's id, and the value of its entry in the group directory.
    EXPECT_EQ(Word(checks, 40), group);
    const Bytes groups = testsupport::readFileBytes(root.path() + "/GroupDir.bin");
    bool listed = false;
    for (size_t at = 8; at + 36 <= groups.size(); at += 36)
      if (groups[at] == 1 && Word(groups, at + 4) == group) {
        EXPECT_EQ(Word(checks, 44), Crc(groups, at, 36));
        listed = true;
      }
    EXPECT_TRUE(listed);
    for (size_t k = 0; k < slots; ++k) {
      SCOPED_TRACE("slot " + std::to_string(k));
      EXPECT_EQ(Word(checks, 48 + 12 * k), Crc(dir, 28 + 34 * k, 34));
      EXPECT_EQ(Word(checks, 52 + 12 * k), Crc(t, record * k, record));
      EXPECT_EQ(Word(checks, 56 + 12 * k), oneToN != 0 ? Crc(l1n, oneToN * k, oneToN) : 0u);
    }
  }
};

TEST_F(CheckFile, EnrolmentAndDeletionKeepEveryValueOnBothBackEnds) {
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  ASSERT_EQ(IDMgrHelper::CreateDB(1, 3, 2, 3, 1), ID_OK);  // not generalised: three 1:N slots a record
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(2, 3, 2, 2, 0x11), ID_OK);
  ExpectValuesOfTheFiles(1, "378Table.bin", 3 * 512, 3 * 2008);
  ExpectValuesOfTheFiles(2, "TarnicPropRecordTable.bin", 2 * 2440, 0);

  const Bytes a = idsearchtest::Finger(3000), b = idsearchtest::Finger(3001);
  const std::vector<tarnictest::User> users = tarnictest::MakeUsers(2);
  const Bytes ownA = idmgrtest::Slots({a, a, a}), ownB = idmgrtest::Slots({b, b, b});
  const Bytes m0 = idmgrtest::Slots({users[0].probe, users[0].probe});
  const Bytes m1 = idmgrtest::Slots({users[1].probe, users[1].probe});
  ASSERT_EQ(IDMgrHelper::EnrollTemplate(1, ownA.data(), 3, 1, "A", true), ID_OK);
  ASSERT_EQ(IDMgrHelper::EnrollTemplate(1, ownB.data(), 3, 2, "B", true), ID_OK);
  ASSERT_EQ(TarnicIDMgrHelper::EnrollTemplate(2, m0.data(), 2, 1, "M", true), ID_OK);
  ExpectValuesOfTheFiles(1, "378Table.bin", 3 * 512, 3 * 2008);
  ExpectValuesOfTheFiles(2, "TarnicPropRecordTable.bin", 2 * 2440, 0);
  ASSERT_EQ(IDMgrHelper::DeleteUser(1, "A"), ID_OK);
  ExpectValuesOfTheFiles(1, "378Table.bin", 3 * 512, 3 * 2008);

  // Through the loaded managers as well.
  g_p12N = new IDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
  ASSERT_EQ(g_p12N->SetGroupID(1), ID_OK);
  ASSERT_EQ(IDMgrHelper::EnrollTemplate(1, ownA.data(), 3, 3, "C", true), ID_OK);
  ASSERT_EQ(g_p12N->DeleteUser("B"), ID_OK);
  g_p12NTarnic = new TarnicIDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
  ASSERT_EQ(g_p12NTarnic->SetGroupID(2), ID_OK);
  ASSERT_EQ(TarnicIDMgrHelper::EnrollTemplate(2, m1.data(), 2, 1, "N", true), ID_OK);
  ASSERT_EQ(g_p12NTarnic->DeleteUser("M"), ID_OK);
  ExpectValuesOfTheFiles(1, "378Table.bin", 3 * 512, 3 * 2008);
  ExpectValuesOfTheFiles(2, "TarnicPropRecordTable.bin", 2 * 2440, 0);
  TarnicV2_SetScoreTransformTable(0);
}

TEST_F(CheckFile, AnEnrolmentWhoseValueCannotBeWrittenMakesNothingVisible) {
  ASSERT_EQ(IDMgrHelper::CreateDB(1, 3, 1, 3, 9), ID_OK);
  const Bytes a = idsearchtest::Finger(3000);
  const Bytes in = idmgrtest::Slots({a, a, a});
  // The writes of an enrolment: the 378 record and its value, the 1:N record and its value,
  // the slot's value, the slot, its active byte.
  fs.writes = 0;
  ASSERT_EQ(IDMgrHelper::EnrollTemplate(1, in.data(), 3, 1, "first", true), ID_OK);
  ASSERT_EQ(fs.writes, 7);
  for (int failing : {2, 4, 5, 6, 7}) {
    SCOPED_TRACE(failing);
    fs.writes = 0;
    fs.failWrite = failing;
    EXPECT_EQ(IDMgrHelper::EnrollTemplate(1, in.data(), 3, 1, "second", true), ID_INTERNAL);
    fs.failWrite = 0;
    EXPECT_EQ(IDMgrHelper::VerifyUserExists(1, "second", 1, false), ID_USER_NOT_ENROLLED);
    EXPECT_EQ(IDMgrHelper::VerifyUserExists(1, "first", 1, false), ID_USER_EXISTS);
  }
  ASSERT_EQ(IDMgrHelper::EnrollTemplate(1, in.data(), 3, 1, "second", true), ID_OK);
  g_p12N = new IDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
  ASSERT_EQ(g_p12N->SetGroupID(1), ID_OK);
  Bytes out(3 * 512);
  char id[32];
  int32_t finger = 0;
  uint32_t n = 0;
  for (int16_t i = 0; i < 2; ++i) EXPECT_EQ(IDMgrHelper::GetUserByLogicalIndex(1, i, id, finger, n, out.data()), ID_OK);
}

// Whatever write of the slot fails, the enrolment takes nothing from the records already there.
TEST_F(CheckFile, AFailedSlotWriteFreesNoOtherRecord) {
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  const std::vector<tarnictest::User> users = tarnictest::MakeUsers(2);
  for (bool matcher : {false, true}) {
    SCOPED_TRACE(matcher ? "matcher" : "own");
    const Bytes a = idsearchtest::Finger(3000);
    const Bytes first = matcher ? idmgrtest::Slots({users[0].probe}) : idmgrtest::Slots({a});
    const Bytes second = matcher ? idmgrtest::Slots({users[1].probe}) : idmgrtest::Slots({idsearchtest::Finger(3001)});
    ASSERT_EQ(MakeGroup(matcher), ID_OK);
    ASSERT_EQ(Enrol(matcher, first, "first"), ID_OK);
    fs.failSize = kIDUserIDHdrSize;
    EXPECT_EQ(Enrol(matcher, second, "second"), ID_INTERNAL);
    fs.failSize = 0;
    EXPECT_EQ(Exists(matcher, "first"), ID_USER_EXISTS);
    EXPECT_EQ(Exists(matcher, "second"), ID_USER_NOT_ENROLLED);
    EXPECT_EQ(Enrol(matcher, second, "second"), ID_OK);
    EXPECT_EQ(Exists(matcher, "first"), ID_USER_EXISTS);
  }
  TarnicV2_SetScoreTransformTable(0);
}

// A slot's value torn by a short write of one form over the other is read as the form its
// active byte gives, so no slot is lost; the next change of the slot writes the value whole.
TEST_F(CheckFile, ATornValueIsReadAsItsActiveByteSaysAndWrittenWholeAtTheNextChange) {
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  const std::vector<tarnictest::User> users = tarnictest::MakeUsers(3);
  for (bool matcher : {false, true}) {
    SCOPED_TRACE(matcher ? "matcher" : "own");
    const uint32_t group = GroupOf(matcher);
    auto enrol = [&](uint32_t k, const char* user) {
      return Enrol(matcher, matcher ? idmgrtest::Slots({users[k].probe}) : idmgrtest::Slots({idsearchtest::Finger(3000 + k)}),
                   user);
    };
    auto exists = [&](const char* user) { return Exists(matcher, user); };
    // Slot 0's value, of the slot as it is on disk or in the other form.
    auto values = [&](uint32_t& inUse, uint32_t& free) {
      Bytes slot = File(group, "Dir.bin");
      slot = Bytes(slot.begin() + 28, slot.begin() + 28 + 34);
      slot[kIDActiveByteOffset] = 1;
      inUse = IDRecordChecks::Crc(slot.data(), slot.size());
      slot[kIDActiveByteOffset] = 0;
      free = IDRecordChecks::Crc(slot.data(), slot.size());
    };
    // The value's first two bytes of one form, its last two of the other.
    auto tear = [&](uint32_t first, uint32_t last) {
      Bytes checks = File(group, "RecordCheck.bin");
      const uint32_t torn = (first & 0xFFFFu) | (last & 0xFFFF0000u);
      ASSERT_NE(torn, first);
      QN::ByteWriter(&checks[48], 4).Le32(torn);
      idtest::WriteFile(Set(group, "RecordCheck.bin"), checks);
    };
    auto whole = [&] {
      const Bytes checks = File(group, "RecordCheck.bin"), dir = File(group, "Dir.bin");
      EXPECT_EQ(Word(checks, 48), Crc(dir, 28, 34));
    };
    ASSERT_EQ(MakeGroup(matcher), ID_OK);
    ASSERT_EQ(enrol(0, "first"), ID_OK);
    ASSERT_EQ(enrol(1, "second"), ID_OK);
    uint32_t inUse = 0, free = 0;
    values(inUse, free);
    // A deletion's free value cut short over the value in use: the slot is still in use.
    tear(free, inUse);
    EXPECT_EQ(exists("first"), ID_USER_EXISTS);
    EXPECT_EQ(matcher ? TarnicIDMgrHelper::DeleteUser(group, "first") : IDMgrHelper::DeleteUser(group, "first"), ID_OK);
    whole();
    EXPECT_EQ(exists("first"), ID_USER_NOT_ENROLLED);
    // A claim's value cut short over the free value: the slot is still free, and taken next.
    values(inUse, free);
    tear(inUse, free);
    EXPECT_EQ(exists("first"), ID_USER_NOT_ENROLLED);
    EXPECT_EQ(enrol(2, "third"), ID_OK);
    whole();
    EXPECT_EQ(exists("third"), ID_USER_EXISTS);
    EXPECT_EQ(exists("second"), ID_USER_EXISTS);
    const Bytes dir = File(group, "Dir.bin");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&dir[28])), "third");
  }
  TarnicV2_SetScoreTransformTable(0);
}

}  // namespace

}  // namespace READER_UNITY_ID
