// The in-memory identification database that stands in for its owner's code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/identification/ILib1ToN.h"

namespace {

// Drives the ILib1ToN database through groups, enrolment, verification, search, template checks
// and parameters, comparing exact status codes. Record and Slots build the synthetic templates,
// and the fixture resets the database around each test and collects its progress reports. The
// calls go mostly through static functions whose state carries over from one call to the next, so
// the steps inside a test depend on their order.
std::vector<unsigned char> Record(uint32_t minutiae, unsigned char salt) {
  // 30 header bytes, 6 for each minutia and 2 trailing zeros: 12 minutiae make 104 bytes.
  const uint32_t size = 32 + 6 * minutiae;
  std::vector<unsigned char> r(size, 0);
  std::memcpy(r.data(), "FMR", 3);
  r[8] = static_cast<unsigned char>(size >> 8);
  r[9] = static_cast<unsigned char>(size);
  r[29] = static_cast<unsigned char>(minutiae);
  // Only the first byte of each entry is set. Salts 0 and 100 with 12 minutiae give 0-11 and
  // 100-111, so the two records have no entry in common.
  for (uint32_t i = 0; i < minutiae; ++i) r[30 + 6 * i] = static_cast<unsigned char>(i + salt);
  return r;
}

// Each template starts its own zero-filled slot. The copy is not bounded, so a template must be no
// longer than kSlotSize.
std::vector<unsigned char> Slots(const std::vector<std::vector<unsigned char>>& templates) {
  std::vector<unsigned char> s(templates.size() * ILib1ToN::kSlotSize, 0);
  for (size_t i = 0; i < templates.size(); ++i)
    std::memcpy(&s[i * ILib1ToN::kSlotSize], templates[i].data(), templates[i].size());
  return s;
}

class Progress : public IIDEventNotify {
 public:
  // Keeps the percentages in the order they arrive, so a test can compare the whole sequence,
  // repeats included.
  void NotifyStatus(uint32_t, uint32_t percent, void*) override { percents.push_back(int(percent)); }
  std::vector<int> percents;
};

class Lib1ToNStandIn : public ::testing::Test {
 protected:
  Lib1ToNStandIn() {
    ILib1ToN::ResetForTest();
    ILib1ToN::SetNotifier(&progress, nullptr);
  }
  // The body runs before the members are destroyed, so progress is still alive during this reset.
  ~Lib1ToNStandIn() override { ILib1ToN::ResetForTest(); }
  Progress progress;
};

TEST_F(Lib1ToNStandIn, GroupsAndTheirProgress) {
  EXPECT_EQ(ILib1ToN::CreateDB(7, 10, 2, 3, 0x9), ID_OK);
  EXPECT_EQ(progress.percents, (std::vector<int>{15, 30, 60, 80, 100}));
  EXPECT_EQ(ILib1ToN::CreateDB(7, 10, 2, 3, 0x9), ID_GROUP_EXISTS);
  ILib1ToN::SetFreeSpaceForTest(1000);
  EXPECT_EQ(ILib1ToN::CreateDB(8, 10, 2, 3, 0x9), ID_NOT_ENOUGH_SPACE);
  // Drops what the creation calls reported, leaving only the deletion's steps to compare.
  progress.percents.clear();
  EXPECT_EQ(ILib1ToN::DeleteDB(7), ID_OK);
  EXPECT_EQ(progress.percents, (std::vector<int>{20, 40, 60, 80, 100}));
  EXPECT_EQ(ILib1ToN::DeleteDB(7), ID_GROUP_DOES_NOT_EXIST);
  // Group 7 has just been deleted, so no back end is handed out for it.
  EXPECT_EQ(ILib1ToN::GetInterface(_K600_SENSOR_TYPE::Quenby, nullptr, 7), nullptr);
}

TEST_F(Lib1ToNStandIn, EnrolVerifyAndIdentify) {
  ASSERT_EQ(ILib1ToN::CreateDB(1, 10, 2, 3, 0x9), ID_OK);
  const auto a = Record(12, 0), other = Record(12, 100);
  const auto slots = Slots({a, a});
  EXPECT_EQ(ILib1ToN::ValidateBeforeEnrollment(1, 2, 3, "alice"), ID_OK);
  // A template the host stores (false) is found at once.
  EXPECT_EQ(ILib1ToN::EnrollTemplate(1, slots.data(), 2, 3, "alice", false), ID_OK);
  EXPECT_EQ(ILib1ToN::VerifyUserExists(1, "alice", 3, false), ID_USER_EXISTS);
  // The same call passed before the enrolment; now the finger is taken.
  EXPECT_EQ(ILib1ToN::ValidateBeforeEnrollment(1, 2, 3, "alice"), ID_USER_EXISTS);
  EXPECT_EQ(ILib1ToN::VerifyUserExists(1, "bob", 3, true), ID_USER_UNKNOWN);
  // Starts at 0 so that the 3 expected below must come from VerifyUser, which reports the finger
  // that matched.
  uint32_t finger = 0;
  int32_t score = 0;
  EXPECT_EQ(ILib1ToN::VerifyUser(1, "alice", finger, a.data(), uint32_t(a.size()), score, true), ID_MATCH);
  EXPECT_EQ(finger, 3u);
  // The probe equals the stored template, and the score equals its 12 minutiae.
  EXPECT_EQ(score, 12);
  EXPECT_EQ(ILib1ToN::VerifyUser(1, "alice", finger, other.data(), uint32_t(other.size()), score, true), ID_NO_MATCH);
  EXPECT_EQ(ILib1ToN::DoTemplatesMatch(1, slots.data(), 2), ID_OK);
  const auto mixed = Slots({a, other});
  EXPECT_EQ(ILib1ToN::DoTemplatesMatch(1, mixed.data(), 2), ID_INSTANCES_DO_NOT_MATCH);

  ILib1ToN* backEnd = ILib1ToN::GetInterface(_K600_SENSOR_TYPE::Quenby, nullptr, 1);
  ASSERT_NE(backEnd, nullptr);
  IDMatchCandidate candidates[4];
  uint32_t count = 4;
  // Having the interface for group 1 is not enough: a search is refused until SetGroupID has
  // loaded the group.
  EXPECT_EQ(backEnd->Identify(a.data(), uint32_t(a.size()), candidates, count), ID_NO_GROUP_LOADED);
  EXPECT_EQ(backEnd->SetGroupID(1), ID_OK);
  EXPECT_EQ(backEnd->Identify(a.data(), uint32_t(a.size()), candidates, count), ID_USER_FOUND);
  EXPECT_STREQ(candidates[0].szUserID, "alice");
  // Restores the array's length, so this search does not depend on what the previous one left in
  // count.
  count = 4;
  EXPECT_EQ(backEnd->Identify(other.data(), uint32_t(other.size()), candidates, count), ID_USER_NOT_FOUND);
  EXPECT_EQ(ILib1ToN::DeleteUserFinger(1, "alice", 3), ID_OK);
  // Finger 3 was the only one alice had enrolled, so deleting it removed the user as well.
  EXPECT_EQ(ILib1ToN::DeleteUser(1, "alice"), ID_USER_UNKNOWN);
  EXPECT_TRUE(ILib1ToN::Destroy());
  // The first call left nothing to destroy, which the second reports as false.
  EXPECT_FALSE(ILib1ToN::Destroy());
}

TEST_F(Lib1ToNStandIn, MatchCandidatesAndTemplateChecks) {
  // First bytes run 0-11 in a, 50-61 in b and 1-12 in c. The values of c overlap those of a, but
  // no position agrees.
  const auto a = Record(12, 0), b = Record(12, 50), c = Record(12, 1);
  const unsigned char* list[3] = {b.data(), c.data(), a.data()};
  const uint32_t lengths[3] = {uint32_t(b.size()), uint32_t(c.size()), uint32_t(a.size())};
  IDMatchCandidate best{};
  EXPECT_EQ(ILib1ToN::GetMatchCandidate(a.data(), uint32_t(a.size()), list, lengths, 3, &best), ID_MATCH);
  // The candidate's ID is the zero-based list position as text; a itself stands last, at 2.
  EXPECT_STREQ(best.szUserID, "2");
  EXPECT_EQ(progress.percents, (std::vector<int>{20, 60, 80}));
  // A count of 1 limits the comparison to b, so the identical record at position 2 is not reached.
  EXPECT_EQ(ILib1ToN::GetMatchCandidate(a.data(), uint32_t(a.size()), list, lengths, 1, &best), ID_NO_MATCH);
  EXPECT_EQ(ILib1ToN::GetMatchCandidate(a.data(), uint32_t(a.size()), list, lengths, 0, &best), ID_PARAMETER);
  int32_t n = 0;
  EXPECT_EQ(ILib1ToN::CheckTemplate(a.data(), uint32_t(a.size()), n), ID_OK);
  EXPECT_EQ(n, 12);
  // Ten bytes end before the minutiae count at offset 29. The 12 left in n by the previous call
  // must be replaced by -1.
  EXPECT_EQ(ILib1ToN::CheckTemplate(a.data(), 10, n), ID_PARAMETER);
  EXPECT_EQ(n, -1);
}

// The parameters start from the database's defaults, so that a search asks for candidates.
TEST_F(Lib1ToNStandIn, ParametersStartFromTheDefaults) {
  // The second round repeats the checks after the first has changed word 7 and reset, so a value
  // that survived the reset would fail here.
  for (int round = 0; round < 2; ++round) {
    IDSecurityParameters security{};
    ASSERT_EQ(ILib1ToN::GetSecurityParameters(&security), ID_OK);
    EXPECT_EQ(security.nWords[7], 2u);
    EXPECT_EQ(security.nWords[8], 32500u);
    IDConfigParameters config{};
    ASSERT_EQ(ILib1ToN::GetConfigParameters(&config), ID_OK);
    EXPECT_EQ(config.nWords[0], 1000u);
    // A reset brings the defaults back.
    security.nWords[7] = 0;
    ASSERT_EQ(ILib1ToN::SetSecurityParameters(&security), ID_OK);
    ILib1ToN::ResetForTest();
  }
}

}  // namespace
