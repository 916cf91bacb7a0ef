// Identification through the facade with the real prints of fvc2002_db1_b, on both back ends
// and with one, two and three instances a finger: a finger none of whose prints is enrolled is
// never identified, at any security level, and a finger with other prints enrolled is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/identification/ILib1ToN.h"
#include "engine/identification/lib1ToN/IDDefaultParams.h"
#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/matcher/GrayImage.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/tests/identification/lib1ton_mgr_support.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"

namespace READER_UNITY_ID {

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint32_t kFingers = 10, kImpressions = 8;

// The extractor's ANSI-378 records of the 80 prints, [finger][impression]; extracted once.
const std::vector<std::vector<Bytes>>& Records() {
  static const std::vector<std::vector<Bytes>> all = [] {
    std::vector<std::vector<Bytes>> out(kFingers);
    for (uint32_t f = 0; f < kFingers; ++f)
      for (uint32_t i = 0; i < kImpressions; ++i) {
        const std::string path =
            testsupport::testdataPath("fvc2002_db1_b/" + std::to_string(101 + f) + "_" + std::to_string(i + 1) + ".tif");
        std::unique_ptr<GrayImage> g(GrayImage::loadTiff(path.c_str()));
        Bytes record(2048, 0);
        uint32_t size = 0, proprietary = 0;
        if (g == nullptr ||
            TarnicV2_Extract(uint32_t(g->getWidth()), uint32_t(g->getHeight()), g->getImageArray(), record.data(),
                             &size, &proprietary) != 1)
          size = 0;
        record.resize(size);
        out[f].push_back(record);
      }
    return out;
  }();
  return all;
}

struct Case {
  const char* name;
  uint32_t flags;
  uint32_t instances;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// A user of k instances is k impressions of one finger that pass enrolment's cross-check of
// consecutive instances: "<finger>_<u>".
struct User {
  std::string id;
  uint32_t finger;
  std::vector<uint32_t> impressions;
};

class Strangers : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ILib1ToN::ResetForTest();
    // The Quenby line's score family; its 1:N transform is the one that rates strangers high.
    ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
    ASSERT_EQ(ILib1ToN::SetFileService(kSensor, &fs), ID_OK);
    ASSERT_EQ(ILib1ToN::SetRootPath(root.path().c_str()), ID_OK);
    // Enrolment does not cross-check the instances: a user's impressions need not match.
    SetLevel(3);
  }
  void TearDown() override {
    TarnicV2_SetScoreTransformTable(0);
    ILib1ToN::ResetForTest();
  }
  // Enrols the finger's users: from the first impression left, the first choice of further
  // impressions that enrolment takes; an impression that pairs with none is left out.
  std::vector<User> EnrolFinger(uint32_t finger, uint32_t k) {
    std::vector<User> users;
    std::vector<uint32_t> left;
    for (uint32_t i = 0; i < kImpressions; ++i) left.push_back(i);
    while (left.size() >= k) {
      std::vector<uint32_t> pick(k - 1);
      bool done = false;
      // Every choice of k - 1 of the impressions after the first, in order.
      std::vector<bool> mask(left.size() - 1, false);
      std::fill(mask.begin(), mask.begin() + (k - 1), true);
      do {
        User u{std::to_string(101 + finger) + "_" + std::to_string(users.size()), finger, {left[0]}};
        for (size_t j = 0; j < mask.size(); ++j)
          if (mask[j]) u.impressions.push_back(left[j + 1]);
        const int32_t status = Enrol(u);
        EXPECT_TRUE(status == ID_OK || status == ID_ENROLLMENTS_DO_NOT_MATCH) << u.id << ": " << status;
        if (status == ID_OK) {
          for (uint32_t i : u.impressions) left.erase(std::find(left.begin(), left.end(), i));
          users.push_back(u);
          done = true;
        }
      } while (!done && std::prev_permutation(mask.begin(), mask.end()));
      if (!done) left.erase(left.begin());
    }
    return users;
  }
  // The one-instance user of one print: "<finger>_<impression>".
  static User Named(uint32_t finger, uint32_t impression) {
    return User{std::to_string(101 + finger) + "_" + std::to_string(impression + 1), finger, {impression}};
  }
  int32_t Enrol(const User& u) {
    Bytes slots(size_t(ILib1ToN::kSlotSize) * u.impressions.size(), 0);
    for (size_t i = 0; i < u.impressions.size(); ++i) {
      const Bytes& r = Records()[u.finger][u.impressions[i]];
      std::memcpy(&slots[ILib1ToN::kSlotSize * i], r.data(), r.size());
    }
    return ILib1ToN::EnrollTemplate(kGroup, slots.data(), uint32_t(u.impressions.size()), 0, u.id.c_str(), false);
  }
  void SetLevel(uint32_t level) {
    IDParameters p{{level, 0x10, 0, 0, 0}};
    ASSERT_EQ(ILib1ToN::SetIDParameters(kSensor, &p), ID_OK);
  }
  // The facade refuses a deletion in a loaded group: its manager deletes.
  int32_t Delete(const User& u) {
    ILib1ToN* loaded = ILib1ToN::GetInterface(kSensor, &fs, kGroup);
    if ((GetParam().flags & kIDFlagMatcherBackEnd) != 0) return static_cast<TarnicIDMgr*>(loaded)->DeleteUser(u.id.c_str());
    return static_cast<IDMgr*>(loaded)->DeleteUser(u.id.c_str());
  }
  int32_t Identify(const Bytes& probe, IDMatchCandidate& best) {
    IDSecurityParameters s{};
    EXPECT_EQ(ILib1ToN::GetSecurityParameters(&s), ID_OK);
    std::vector<IDMatchCandidate> c(s.nWords[7]);
    uint32_t count = 0;
    const int32_t status = ILib1ToN::GetInterface(kSensor, &fs, kGroup)->Identify(probe.data(), uint32_t(probe.size()),
                                                                                  c.data(), count);
    best = c[0];
    return status;
  }

  static constexpr _K600_SENSOR_TYPE kSensor = _K600_SENSOR_TYPE::Quenby;
  static constexpr uint32_t kGroup = 3;
  testsupport::TempDir root;
  idmgrtest::TestFileService fs;
};

TEST_P(Strangers, NoFingerIsIdentifiedAsAnotherAndEnrolledFingersAreFound) {
  const Case c = GetParam();
  for (uint32_t f = 0; f < kFingers; ++f)
    for (uint32_t i = 0; i < kImpressions; ++i) ASSERT_FALSE(Records()[f][i].empty()) << 101 + f << "_" << i + 1;
  // Room for every user twice over: the search members keep the slots of deleted records.
  ASSERT_EQ(ILib1ToN::CreateDB(kGroup, 2 * kFingers * kImpressions, 1, c.instances, c.flags), ID_OK);
  ASSERT_EQ(ILib1ToN::GetInterface(kSensor, &fs, kGroup)->SetGroupID(kGroup), ID_OK);
  std::vector<std::vector<User>> users(kFingers);
  for (uint32_t f = 0; f < kFingers; ++f) users[f] = EnrolFinger(f, c.instances);
  ILib1ToN* loaded = ILib1ToN::GetInterface(kSensor, &fs, kGroup);

  // Strangers: the probe's finger taken out of the group, the other nine fingers in it.
  std::string accepted;
  for (uint32_t f = 0; f < kFingers; ++f) {
    for (const User& u : users[f]) ASSERT_EQ(Delete(u), ID_OK) << u.id;
    for (uint32_t level = 0; level <= 4; ++level) {
      SetLevel(level);
      for (uint32_t i = 0; i < kImpressions; ++i) {
        IDMatchCandidate best{};
        const int32_t status = Identify(Records()[f][i], best);
        ASSERT_TRUE(status == ID_USER_FOUND || status == ID_USER_NOT_FOUND) << status;
        if (status == ID_USER_FOUND)
          accepted += " L" + std::to_string(level) + ":" + std::to_string(101 + f) + "_" + std::to_string(i + 1) +
                      "->" + best.szUserID + "(" + std::to_string(best.nScore) + ")";
      }
    }
    // Enrolment's cross-check follows the level: the users go back as they were enrolled.
    SetLevel(3);
    for (const User& u : users[f]) ASSERT_EQ(Enrol(u), ID_OK) << u.id;
    // A reload gives the search members back the slots of the deleted records.
    ASSERT_EQ(loaded->SetGroupID(kGroup), ID_OK);
  }
  EXPECT_TRUE(accepted.empty()) << "strangers identified:" << accepted;

  // Enrolled fingers, at the database's default level: the probe's own users taken out, the
  // finger's other users (its other impressions) left in.
  SetLevel(3);
  uint32_t right = 0, eligible = 0;
  std::string missed;
  for (uint32_t f = 0; f < kFingers; ++f)
    for (uint32_t i = 0; i < kImpressions; ++i) {
      std::vector<const User*> own;
      for (const User& u : users[f])
        for (uint32_t k : u.impressions)
          if (k == i) {
            own.push_back(&u);
            break;
          }
      // A print whose finger has no other user enrolled has nothing to be found by.
      if (own.size() == users[f].size()) continue;
      ++eligible;
      for (const User* u : own) ASSERT_EQ(Delete(*u), ID_OK) << u->id;
      IDMatchCandidate best{};
      const int32_t status = Identify(Records()[f][i], best);
      const bool isRight = status == ID_USER_FOUND && std::string(best.szUserID).compare(0, 3, std::to_string(101 + f)) == 0;
      right += isRight;
      if (!isRight)
        missed += " " + std::to_string(101 + f) + "_" + std::to_string(i + 1) + "(" + std::to_string(status) + " " +
                  best.szUserID + " " + std::to_string(best.nScore) + ")";
      for (const User* u : own) ASSERT_EQ(Enrol(*u), ID_OK) << u->id;
      ASSERT_EQ(loaded->SetGroupID(kGroup), ID_OK);
    }
  uint32_t enrolled = 0;
  for (const std::vector<User>& list : users) enrolled += uint32_t(list.size());
  std::printf("%s: %u users; %u of %u prints with another user of their finger found and right;%s\n", c.name,
              enrolled, right, eligible, missed.c_str());
  // A floor well below today's rate: the figure itself is the closing note's.
  EXPECT_GE(right * 4, eligible * 3) << missed;
}

// The strangers that score highest against another finger's print on each back end (coarse
// matcher 30,065 and 28,909; matcher 21,987 and 20,730), each verified against a user enrolled
// from that print: no match at any level, while a print of the user's own finger matches.
class StrangerVerification : public Strangers {};

TEST_P(StrangerVerification, NoStrangerIsVerifiedAsAnEnrolledUser) {
  const Case c = GetParam();
  const bool matcher = (c.flags & kIDFlagMatcherBackEnd) != 0;
  struct Pair {
    uint32_t probeFinger, probeImpression, userFinger, userImpression;
    bool genuine;
  };
  // Fingers 101.. as 0.., impressions _1.. as 0..
  const std::vector<Pair> pairs =
      matcher ? std::vector<Pair>{{4, 0, 1, 0, false}, {1, 0, 4, 0, false}, {4, 1, 4, 0, true}}
              : std::vector<Pair>{{2, 1, 6, 3, false}, {6, 1, 2, 1, false}, {2, 0, 2, 1, true}};
  ASSERT_EQ(ILib1ToN::CreateDB(kGroup, 8, 1, 1, c.flags), ID_OK);
  for (const Pair& p : pairs) {
    const User u{std::to_string(101 + p.userFinger) + "_" + std::to_string(p.userImpression + 1), p.userFinger,
                 {p.userImpression}};
    const int32_t enrolled = Enrol(u);
    ASSERT_TRUE(enrolled == ID_OK || enrolled == ID_USER_EXISTS) << u.id << " " << enrolled;
    for (uint32_t level = 0; level <= 4; ++level) {
      SetLevel(level);
      uint32_t finger = 0;
      int32_t score = 0;
      const Bytes& probe = Records()[p.probeFinger][p.probeImpression];
      const int32_t status =
          ILib1ToN::VerifyUser(kGroup, u.id.c_str(), finger, probe.data(), uint32_t(probe.size()), score, false);
      if (p.genuine && level <= 3) {
        EXPECT_EQ(status, ID_MATCH) << "level " << level << " " << u.id << " score " << score;
      } else if (!p.genuine) {
        EXPECT_EQ(status, ID_NO_MATCH) << "level " << level << ": " << 101 + p.probeFinger << "_"
                                       << p.probeImpression + 1 << " as " << u.id << ", score " << score;
      }
    }
  }
}

// Every impostor pair of the 80 prints (5,760, each print against a user enrolled from a print
// of another finger) at level 0, where the levels' thresholds are lowest: no match.
class ImpostorPairs : public Strangers {};

TEST_P(ImpostorPairs, NoImpostorPairVerifies) {
  const Case c = GetParam();
  ASSERT_EQ(ILib1ToN::CreateDB(kGroup, kFingers * kImpressions, 1, 1, c.flags), ID_OK);
  ASSERT_EQ(ILib1ToN::GetInterface(kSensor, &fs, kGroup)->SetGroupID(kGroup), ID_OK);
  for (uint32_t f = 0; f < kFingers; ++f)
    for (uint32_t i = 0; i < kImpressions; ++i) ASSERT_EQ(Enrol(Named(f, i)), ID_OK) << Named(f, i).id;
  SetLevel(0);
  uint32_t impostors = 0, genuine = 0, genuineMatched = 0;
  std::string accepted;
  for (uint32_t pf = 0; pf < kFingers; ++pf)
    for (uint32_t pi = 0; pi < kImpressions; ++pi)
      for (uint32_t uf = 0; uf < kFingers; ++uf)
        for (uint32_t ui = 0; ui < kImpressions; ++ui) {
          if (pf == uf && pi == ui) continue;
          const Bytes& probe = Records()[pf][pi];
          uint32_t finger = 0;
          int32_t score = 0;
          const std::string user = Named(uf, ui).id;
          const int32_t status = ILib1ToN::VerifyUser(kGroup, user.c_str(), finger, probe.data(),
                                                      uint32_t(probe.size()), score, false);
          ASSERT_TRUE(status == ID_MATCH || status == ID_NO_MATCH) << status;
          if (pf == uf) {
            ++genuine;
            genuineMatched += status == ID_MATCH;
            continue;
          }
          ++impostors;
          if (status == ID_MATCH)
            accepted += " " + std::to_string(101 + pf) + "_" + std::to_string(pi + 1) + "->" + user + "(" +
                        std::to_string(score) + ")";
        }
  EXPECT_EQ(impostors, 5760u);
  EXPECT_TRUE(accepted.empty()) << "impostors verified:" << accepted;
  std::printf("%s: %u of %u genuine pairs match at level 0\n", c.name, genuineMatched, genuine);
}

// The calibrated score decides on the own back end, on every path: 110_7 against 110_4 scores
// 53,128 on the coarse matcher, far above its gate at any level, and 24,617 calibrated (R7X),
// under the floor though above the matcher back end's former floor of 24,146. The same pairing
// of a print with itself is found on every path.
class CalibratedDecision : public Strangers {};

TEST_P(CalibratedDecision, ACoarsePassUnderTheCalibratedFloorIsNoMatchOnEveryPath) {
  const Bytes& probe = Records()[9][6];
  const Bytes& stored = Records()[9][3];
  Bytes cut(ILib1ToN::kSlotSize, 0);
  uint32_t cutSize = 0;
  ASSERT_TRUE(IDMgr::Truncate378(ILib1ToN::kSlotSize, stored.data(), uint32_t(stored.size()), cut.data(), cutSize));
  int32_t calibrated = 0;
  ASSERT_EQ(ILib1ToN::GetMatchScore(probe.data(), uint32_t(probe.size()), cut.data(), cutSize, calibrated), ID_OK);
  ASSERT_LE(calibrated, IDDefaultParams::kOwnLeastCalibratedScore);
  ASSERT_GT(calibrated, 24146);

  struct Path {
    const char* name;
    const Bytes* probe;
    int32_t expected;
  };
  SetLevel(0);
  uint32_t own = 1;
  for (const Path& k : {Path{"stranger", &probe, ID_NO_MATCH}, Path{"itself", &stored, ID_MATCH}}) {
    SCOPED_TRACE(k.name);
    const Bytes& p = *k.probe;
    const uint32_t length = uint32_t(p.size());
    const uint32_t matcher = own + 1;
    for (uint32_t flags : {kIDFlag1ToN, kIDFlag1ToN | kIDFlagMatcherBackEnd}) {
      const uint32_t group = flags == kIDFlag1ToN ? own : matcher;
      ASSERT_EQ(ILib1ToN::CreateDB(group, 4, 2, 1, flags), ID_OK);
      Bytes slot(ILib1ToN::kSlotSize, 0);
      std::memcpy(slot.data(), stored.data(), stored.size());
      ASSERT_EQ(ILib1ToN::EnrollTemplate(group, slot.data(), 1, 0, "U", false), ID_OK);
    }
    // From the files, before either group is loaded; then through each manager.
    uint32_t finger = 0;
    int32_t score = 0;
    EXPECT_EQ(ILib1ToN::VerifyUser(own, "U", finger, p.data(), length, score, false), k.expected) << score;
    EXPECT_GT(score, 33000);
    EXPECT_EQ(ILib1ToN::VerifyUser(matcher, "U", finger, p.data(), length, score, false), k.expected) << score;
    IDMatchCandidate one{};
    EXPECT_EQ(IDMgrHelper::VerifyUser_MultiFinger(own, "U", 1, p.data(), length, &one), k.expected) << one.nScore;
    const unsigned char* templates[1] = {cut.data()};
    const uint32_t lengths[1] = {cutSize};
    EXPECT_EQ(IDMgrHelper::GetMatchCandidate(p.data(), length, templates, lengths, 1, &one), k.expected)
        << one.nScore;
    for (uint32_t group : {own, matcher}) {
      ILib1ToN* loaded = ILib1ToN::GetInterface(kSensor, &fs, group);
      ASSERT_EQ(loaded->SetGroupID(group), ID_OK);
      EXPECT_EQ(ILib1ToN::VerifyUser(group, "U", finger, p.data(), length, score, false), k.expected) << group;
      IDMatchCandidate c[2];
      uint32_t count = 0;
      EXPECT_EQ(loaded->Identify(p.data(), length, c, count),
                k.expected == ID_MATCH ? ID_USER_FOUND : ID_USER_NOT_FOUND)
          << group;
      ASSERT_GE(count, 1u);
      EXPECT_STREQ(c[0].szUserID, "U");
    }
    EXPECT_EQ(IDMgrHelper::VerifyUser_MultiFinger(own, "U", 1, p.data(), length, &one), k.expected) << one.nScore;
    own += 2;
  }
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, Strangers,
                         ::testing::Values(Case{"Own1", kIDFlag1ToN, 1}, Case{"Own2", kIDFlag1ToN, 2},
                                           Case{"Own3", kIDFlag1ToN, 3},
                                           Case{"Matcher1", kIDFlag1ToN | kIDFlagMatcherBackEnd, 1},
                                           Case{"Matcher2", kIDFlag1ToN | kIDFlagMatcherBackEnd, 2},
                                           Case{"Matcher3", kIDFlag1ToN | kIDFlagMatcherBackEnd, 3}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(BothBackEnds, ImpostorPairs,
                         ::testing::Values(Case{"Own", kIDFlag1ToN, 1},
                                           Case{"Matcher", kIDFlag1ToN | kIDFlagMatcherBackEnd, 1}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(BothBackEnds, CalibratedDecision, ::testing::Values(Case{"Quenby", kIDFlag1ToN, 1}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(BothBackEnds, StrangerVerification,
                         ::testing::Values(Case{"Own", kIDFlag1ToN, 1},
                                           Case{"Matcher", kIDFlag1ToN | kIDFlagMatcherBackEnd, 1}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace READER_UNITY_ID
