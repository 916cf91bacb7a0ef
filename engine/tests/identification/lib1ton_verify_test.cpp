// Verification and one-to-one matching on both back ends: the decision against word 8, the
// majority rule, the finger and score returned, progress, the cross-check of enrolment
// instances, scores of two templates and the best of given templates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/identification/CoarseMatcher.h"
#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/imgmath/QFXTimingLog.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/tests/identification/lib1ton_search_support.h"
#include "engine/tests/identification/tarnic_identify_support.h"

namespace READER_UNITY_ID {

namespace {

using idsearchtest::Bytes;
using idsearchtest::Finger;
using idsearchtest::Record;

// Scores two records with the library itself, so the tests can set word 8 from real scores instead
// of fixed numbers. A failed call is reported but does not stop the test, and s then returns
// whatever the call left in it.
int32_t Score(const Bytes& a, const Bytes& b) {
  int32_t s = -7;
  EXPECT_EQ(IDMgrHelper::GetMatchScore(a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()), s), ID_OK);
  return s;
}

// Runs the same verification in two ways: through the static helper, which is given the group
// number, and through the manager in g_p12N, which has loaded the group. The usual order is Group,
// then Load for the manager, then Words, then Run.
class Verify : public idmgrtest::MgrFixture {
 protected:
  void TearDown() override {
    // The notifier is set to the address of progress, so it is taken off before the rest of the
    // fixture is torn down.
    IDMgrHelper::SetNotifier(nullptr, nullptr);
    MgrFixture::TearDown();
  }
  IDMgr& Own() {
    // Made on first use and kept in the global g_p12N, so later calls within a test get the same
    // manager with its loaded group.
    if (g_p12N == nullptr) g_p12N = new IDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
    return *g_p12N;
  }
  // Word 8 and the majority bit, on the helper and a manager that exists.
  void Words(int32_t word8, bool majority) {
    IDParameters p{};
    ASSERT_EQ(IDMgrHelper::GetIDParameters(&p), ID_OK);
    // Only bit 0x20 changes and the other bits are kept as read: 0x21 becomes 0x01 with the rule
    // off and stays 0x21 with it on.
    p.nWords[1] = majority ? (p.nWords[1] | 0x20) : (p.nWords[1] & ~0x20u);
    ASSERT_EQ(IDMgrHelper::SetIDParameters(_K600_SENSOR_TYPE::Tellis, &p), ID_OK);
    IDSecurityParameters s{};
    ASSERT_EQ(IDMgrHelper::GetSecurityParameters(&s), ID_OK);
    s.nWords[8] = uint32_t(word8);
    ASSERT_EQ(IDMgrHelper::SetSecurityParameters(&s), ID_OK);
  }
  // Group 1 with user "V": finger 1 of a's instances, finger 2 of b's.
  void Group(const std::vector<Bytes>& a, const std::vector<Bytes>& b, uint32_t fingers = 2) {
    // The number of instances a finger is taken from a alone, so b, when it is not empty, is given
    // with as many.
    ASSERT_EQ(IDMgrHelper::CreateDB(1, 4, fingers, uint32_t(a.size()), 1), ID_OK);
    std::vector<Record> records{{"V", 1, a}};
    if (!b.empty()) records.push_back({"V", 2, b});
    idsearchtest::Fill(1, records);
  }
  struct Answer {
    int32_t status, finger, score;
  };
  // With loaded set, Load must have run before. The finger goes in as the one to check and comes
  // back as the one that was named; with any set, the other fingers of the user are tried as well.
  Answer Run(bool loaded, const Bytes& probe, bool any = true, int32_t finger = 0, const char* user = "V") {
    Answer r{0, finger, 0};
    r.status = loaded ? Own().VerifyUser(user, r.finger, probe.data(), uint32_t(probe.size()), r.score, any)
                      : IDMgrHelper::VerifyUser(1, user, r.finger, probe.data(), uint32_t(probe.size()), r.score, any);
    return r;
  }
  void Load() {
    ASSERT_EQ(Own().SetGroupID(1), ID_OK);
  }

  // Seed 1000 is the finger being verified, and the other seeds stand for different fingers whose
  // scores give the level a false match reaches.
  const Bytes probe = Finger(1000);
  const Bytes other1 = Finger(2001), other2 = Finger(2002), other3 = Finger(2003);
  // Parts of the probe's finger: fewer shared minutiae, lower scores.
  const Bytes part25 = Finger(1000, 0, 0, 25), part20 = Finger(1000, 0, 0, 20), part16 = Finger(1000, 0, 0, 16);
};

// Finger 1 holds three foreign records and finger 2 a single matching one. With the majority rule
// off that one instance is enough, and the search has to go on past finger 1 to reach it.
TEST_F(Verify, MajorityRuleOffTheFirstFingerAboveWord8Verifies) {
  Group({other1, other2, other3}, {part25, other1, other2});
  // The highest foreign score serves as word 8. A score must be above it to count, so none of the
  // three foreign records does.
  const int32_t low = std::max({Score(probe, other1), Score(probe, other2), Score(probe, other3)});
  ASSERT_GT(Score(probe, part25), low);
  for (bool loaded : {false, true}) {
    SCOPED_TRACE(loaded);
    // Loaded before Words is called, so that the manager exists and receives the settings too.
    if (loaded) Load();
    Words(low, false);
    const Answer a = Run(loaded, probe);
    EXPECT_EQ(a.status, ID_MATCH);
    EXPECT_EQ(a.finger, 2);
    EXPECT_EQ(a.score, Score(probe, part25));
    // Each finger alone: A does not verify, B does.
    EXPECT_EQ(Run(loaded, probe, false, 1).status, ID_NO_MATCH);
    EXPECT_EQ(Run(loaded, probe, false, 2).status, ID_MATCH);
    // A best score equal to word 8 does not verify.
    Words(Score(probe, part25), false);
    EXPECT_EQ(Run(loaded, probe, false, 2).status, ID_NO_MATCH);
  }
}

// With word 8 at low, finger 1 has one instance of three above it and finger 2 has two of three,
// part20 and part16. The rule therefore passes over finger 1 although its score is the highest,
// and both the finger and the score returned must be those of finger 2.
TEST_F(Verify, MajorityRuleNamesTheFingerThatVerified) {
  // A: one of three above word 8 and the highest score of all; B: two of three, lower.
  Group({probe, other1, other2}, {part20, part16, other3});
  const int32_t low = std::max({Score(probe, other1), Score(probe, other2), Score(probe, other3)});
  // These two conditions make the case what it is: the weaker part still counts towards the
  // majority, and finger 1 really has the better score. If the generated records stopped meeting
  // them, the test would stop here.
  ASSERT_GT(Score(probe, part16), low);
  ASSERT_GT(Score(probe, probe), Score(probe, part20));
  for (bool loaded : {false, true}) {
    SCOPED_TRACE(loaded);
    if (loaded) Load();
    Words(low, true);
    const Answer a = Run(loaded, probe);
    EXPECT_EQ(a.status, ID_MATCH);
    EXPECT_EQ(a.finger, 2);
    EXPECT_EQ(a.score, Score(probe, part20));
    EXPECT_EQ(Run(loaded, probe, false, 1).status, ID_NO_MATCH);
    // Without the rule the first finger verifies alone.
    Words(low, false);
    const Answer b = Run(loaded, probe);
    EXPECT_EQ(b.status, ID_MATCH);
    EXPECT_EQ(b.finger, 1);
    EXPECT_EQ(b.score, Score(probe, probe));
  }
}

TEST_F(Verify, RefusalsAndProgress) {
  Group({probe, probe, probe}, {});
  Words(Score(probe, other1), false);
  int32_t f = 1, s = 0;
  // Own makes the manager, but no group has been loaded yet. This has to stay ahead of Load below.
  EXPECT_EQ(Own().VerifyUser("V", f, probe.data(), uint32_t(probe.size()), s, true), ID_NOT_INITIALIZED);
  EXPECT_EQ(Run(false, probe, true, 0, "nobody").status, ID_USER_NOT_ENROLLED);
  // The user exists but has no finger 2, which gives the same answer as an unknown user.
  EXPECT_EQ(Run(false, probe, false, 2).status, ID_USER_NOT_ENROLLED);
  // A stated length beyond the buffer, or a record without the magic.
  f = 1;
  EXPECT_EQ(IDMgrHelper::VerifyUser(1, "V", f, probe.data(), 40, s, false), ID_PARAMETER);
  Bytes bad = probe;
  bad[0] = 'X';
  EXPECT_EQ(Run(false, bad).status, ID_PARAMETER);
  EXPECT_EQ(IDMgrHelper::VerifyUser(9, "V", f, probe.data(), uint32_t(probe.size()), s, true), ID_DB_DOESNT_EXIST);
  // The score reads -1 after a refused call, so it cannot be taken for a real score of zero.
  EXPECT_EQ(s, -1);

  IDMgrHelper::SetNotifier(&progress, nullptr);
  Bytes none = probe;
  // With byte 29 cleared the probe is still accepted, but the answer is no match and progress ends
  // after step 1.
  none[29] = 0;
  EXPECT_EQ(Run(false, none).status, ID_NO_MATCH);
  EXPECT_EQ(progress.seen, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}}));  // no record read
  Load();
  // Cleared so that the list holds the steps of the next call alone. One finger spans the whole
  // range from 0 to 100.
  progress.seen.clear();
  EXPECT_EQ(Run(true, probe, false, 1).status, ID_MATCH);
  EXPECT_EQ(progress.seen,
            (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {2, 25}, {4, 40}, {5, 45}, {6, 90}, {7, 95}, {8, 100}}));
}

// Two fingers share the range, so each takes half of the single-finger values, rounded down: 25
// gives 12, 45 gives 22 and 95 gives 47. The second finger adds 50, so 12 becomes 62 and 47
// becomes 97. Step 6 is not scaled and reads 90 both times, which makes the percentage fall back
// after it.
TEST_F(Verify, HelperNotifiesStep6At90) {
  Group({other1, other2}, {other3, other1});
  // Word 8 is as high as the probe's score against itself, so finger 1 does not match and finger 2
  // is run as well.
  Words(Score(probe, probe), false);
  IDMgrHelper::SetNotifier(&progress, nullptr);
  EXPECT_EQ(Run(false, probe).status, ID_NO_MATCH);
  EXPECT_EQ(progress.seen, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {2, 12}, {4, 20}, {5, 22}, {6, 90},
                                                                       {7, 47}, {8, 50}, {2, 62}, {4, 70}, {5, 72},
                                                                       {6, 90}, {7, 97}, {8, 100}}));
}

// The finger argument is the one to leave out. V has finger 1 only, so nothing remains to match,
// and that has a status of its own, apart from the one for an unknown user.
TEST_F(Verify, MultiFingerExcludingTheOnlyFinger) {
  Group({probe, probe}, {}, 2);
  Words(Score(probe, other1), false);
  IDMatchCandidate c{};
  EXPECT_EQ(IDMgrHelper::VerifyUser_MultiFinger(1, "V", 1, probe.data(), uint32_t(probe.size()), &c),
            ID_USER_MULTI_FINGERS_NOT_FOUND);
  EXPECT_EQ(std::string(c.szUserID), "-1");
  EXPECT_EQ(IDMgrHelper::VerifyUser_MultiFinger(1, "W", 3, probe.data(), uint32_t(probe.size()), &c),
            ID_USER_NOT_ENROLLED);
  // The matcher back end's static form answers ID_INTERNAL here. Its manager has a working form,
  // used in StoredRecordsConvertedBackAndMatched.
  EXPECT_EQ(TarnicIDMgrHelper::VerifyUser_MultiFinger(1, "V", 3, probe.data(), uint32_t(probe.size()), &c),
            ID_INTERNAL);
}

// Each instance is matched with the next one. In probe, probe, other1 the first pair passes and
// the second falls below word 8, which fails the whole set. Unlike in verification, a score equal
// to word 8 is enough here.
TEST_F(Verify, CrossCheckOfConsecutivePairs) {
  IDSecurityParameters s{};
  ASSERT_EQ(IDMgrHelper::GetSecurityParameters(&s), ID_OK);
  const int32_t pair = Score(probe, part25);
  s.nWords[8] = uint32_t(pair);
  ASSERT_EQ(IDMgrHelper::SetSecurityParameters(&s), ID_OK);
  // Puts each record at the start of a slot of the given size, 2048 bytes for whole templates and
  // 512 for truncated ones. A record must fit its slot.
  auto slots = [](std::vector<Bytes> list, uint32_t size) {
    Bytes out(size_t(size) * list.size(), 0);
    for (size_t i = 0; i < list.size(); ++i) std::memcpy(&out[size * i], list[i].data(), list[i].size());
    return out;
  };
  const Bytes garbage(2048, 0xEE);
  // A single template has no pair, so its content is not looked at and even garbage passes.
  EXPECT_EQ(IDMgrHelper::DoTemplatesMatch(garbage.data(), 1), ID_OK);  // nothing matched
  EXPECT_EQ(IDMgrHelper::DoTemplatesMatch(slots({probe, part25}, 2048).data(), 2), ID_OK);  // exactly word 8
  EXPECT_EQ(IDMgrHelper::DoTemplatesMatch(slots({probe, probe, other1}, 2048).data(), 3), ID_ENROLLMENTS_DO_NOT_MATCH);
  EXPECT_EQ(IDMgrHelper::DoTruncatedTemplatesMatch(slots({probe, probe, other1}, 512).data(), 3),
            ID_ENROLLMENTS_DO_NOT_MATCH);
  EXPECT_EQ(IDMgrHelper::DoTruncatedTemplatesMatch(slots({probe, probe}, 512).data(), 2), ID_OK);
  // A record stating more than its slot.
  Bytes two = slots({probe, probe}, 512);
  // The length is stored high byte first, so 0x0201 makes it 513, one byte more than the slot.
  two[8] = 0x02, two[9] = 0x01;
  EXPECT_EQ(IDMgrHelper::DoTruncatedTemplatesMatch(two.data(), 2), ID_PARAMETER);
  Bytes noMagic = probe;
  // The zero after the three letters belongs to the magic, so changing that byte alone is enough
  // for a refusal.
  noMagic[3] = 1;
  int32_t score = 5;
  EXPECT_EQ(IDMgrHelper::GetMatchScore(noMagic.data(), uint32_t(noMagic.size()), probe.data(), uint32_t(probe.size()),
                                       score),
            ID_PARAMETER);
  // One byte short of what the record states is already refused.
  EXPECT_EQ(IDMgrHelper::GetMatchScore(probe.data(), uint32_t(probe.size()) - 1, probe.data(), uint32_t(probe.size()),
                                       score),
            ID_PARAMETER);
  // Comes last because it drops the state the calls above rely on. The same single-template call
  // that passed before now gives ID_FS, so the state is checked even when there is nothing to
  // match.
  IDMgrHelper::ResetForTest();
  EXPECT_EQ(IDMgrHelper::DoTemplatesMatch(garbage.data(), 1), ID_FS);
}

// The candidate's user ID is the position in the list written as text, and the finger is -1
// because loose templates have none. Word 8 is not set here, so either match status is accepted.
TEST_F(Verify, OwnCandidateIsThePositionOfTheBest) {
  const Bytes* three[3] = {&other1, &probe, &other2};
  const unsigned char* t[3];
  uint32_t lengths[3];
  for (int i = 0; i < 3; ++i) t[i] = three[i]->data(), lengths[i] = uint32_t(three[i]->size());
  IDMatchCandidate c{};
  const int32_t rc = IDMgrHelper::GetMatchCandidate(probe.data(), uint32_t(probe.size()), t, lengths, 3, &c);
  EXPECT_TRUE(rc == ID_MATCH || rc == ID_NO_MATCH) << rc;
  EXPECT_EQ(std::string(c.szUserID), "1");
  EXPECT_EQ(c.nFinger, -1);
}

// ---- matcher back end ----

class TarnicVerify : public idmgrtest::MgrFixture {
 protected:
  void SetUp() override {
    MgrFixture::SetUp();
    // The matcher gives no score without a table: GetMatchScore fails once it is set to 0, as
    // OneToOneForms shows at its end.
    ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  }
  void TearDown() override {
    TarnicIDMgrHelper::SetNotifier(nullptr, nullptr);
    TarnicV2_SetScoreTransformTable(0);
    MgrFixture::TearDown();
  }
  TarnicIDMgr& Mgr() {
    // This back end keeps its manager in a global of its own, apart from g_p12N, and it too is
    // made on first use.
    if (g_p12NTarnic == nullptr) g_p12NTarnic = new TarnicIDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
    return *g_p12NTarnic;
  }
  static int32_t TScore(const Bytes& a, const Bytes& b) {
    int32_t s = -7;
    EXPECT_EQ(TarnicIDMgrHelper::GetMatchScore(a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()), s), ID_OK);
    return s;
  }
  // Reads the parameters first so that only word 8 changes.
  void Word8(int32_t w) {
    IDSecurityParameters s{};
    ASSERT_EQ(TarnicIDMgrHelper::GetSecurityParameters(&s), ID_OK);
    s.nWords[8] = uint32_t(w);
    ASSERT_EQ(TarnicIDMgrHelper::SetSecurityParameters(&s), ID_OK);
  }
};

TEST_F(TarnicVerify, StoredRecordsConvertedBackAndMatched) {
  const std::vector<tarnictest::User> users = tarnictest::MakeUsers(3);
  // The slots are what gets stored, so an empty one would leave nothing to verify against.
  for (const auto& u : users) ASSERT_FALSE(u.slot.empty());
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(7, 4, 1, 3, 0x11), ID_OK);
  tarnictest::FillGroup(7, users);
  // The cross score is taken from the same pair that has to fail below: the probe of users[1]
  // against user0.
  const int32_t own = TScore(users[0].probe, users[0].probe), cross = TScore(users[1].probe, users[0].probe);
  ASSERT_GT(own, cross);
  Word8(cross);
  // Both rounds call the static helper. The second does so while a manager has the group loaded,
  // and the answers and progress must be the same.
  for (bool loaded : {false, true}) {
    SCOPED_TRACE(loaded);
    if (loaded) {
      ASSERT_EQ(Mgr().SetGroupID(7), ID_OK);
    }
    TarnicIDMgrHelper::SetNotifier(&progress, nullptr);
    progress.seen.clear();
    int32_t finger = 0, score = 0;
    EXPECT_EQ(TarnicIDMgrHelper::VerifyUser(7, "user0", finger, users[0].probe.data(),
                                            uint32_t(users[0].probe.size()), score, true),
              ID_MATCH);
    EXPECT_EQ(finger, 2);
    // Only compared with the cross score, since the stored form is converted back and need not
    // score exactly like the probe against itself.
    EXPECT_GT(score, cross);
    EXPECT_EQ(progress.seen,
              (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {2, 25}, {4, 40}, {5, 45}, {6, 90}, {7, 95}, {8, 100}}));
    // Set again because the call before could change it, and the last argument now limits the
    // check to this finger.
    finger = 2;
    EXPECT_EQ(TarnicIDMgrHelper::VerifyUser(7, "user0", finger, users[1].probe.data(),
                                            uint32_t(users[1].probe.size()), score, false),
              ID_NO_MATCH);
    EXPECT_EQ(TarnicIDMgrHelper::VerifyUser(7, "user9", finger, users[1].probe.data(),
                                            uint32_t(users[1].probe.size()), score, true),
              ID_USER_NOT_ENROLLED);
  }
  IDMatchCandidate c{};
  // Relies on group 7 having been loaded in the second round. Leaving out finger 2, the only one
  // user0 has, leaves nothing; leaving out finger 1 still leaves finger 2, which matches.
  EXPECT_EQ(Mgr().VerifyUser_MultiFinger("user0", 2, users[0].probe.data(), uint32_t(users[0].probe.size()), &c),
            ID_USER_MULTI_FINGERS_NOT_FOUND);
  EXPECT_EQ(Mgr().VerifyUser_MultiFinger("user0", 1, users[0].probe.data(), uint32_t(users[0].probe.size()), &c),
            ID_MATCH);
}

// One bad instance fails the whole call with ID_PARAMETER, even though the first instance is the
// user's own valid record. It must not turn into a plain no match.
TEST_F(TarnicVerify, AStoredRecordThatDoesNotConvertIsARankingError) {
  const std::vector<tarnictest::User> users = tarnictest::MakeUsers(1);
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(7, 4, 1, 3, 0x11), ID_OK);
  tarnictest::FillGroup(7, users);
  {
    // Kept in a block of its own so that files is gone before VerifyUser reads the group.
    IDGroupFiles files;
    ASSERT_EQ(TarnicIDMgrHelper::OpenGroupFiles(7, kIDTableTarnic, files), ID_OK);
    // Three slots of 2440 bytes. The first receives user0's record and the other two stay zero,
    // which is what does not convert.
    Bytes slots(size_t(2440) * 3, 0);
    std::memcpy(slots.data(), users[0].slot.data(), 2440);
    ASSERT_TRUE(files.tableTarnic->AddFinger(slots.data(), 3, 0));
  }
  int32_t finger = 2, score = 0;
  EXPECT_EQ(TarnicIDMgrHelper::VerifyUser(7, "user0", finger, users[0].probe.data(), uint32_t(users[0].probe.size()),
                                          score, false),
            ID_PARAMETER);
}

TEST_F(TarnicVerify, OneToOneForms) {
  const std::vector<tarnictest::User> users = tarnictest::MakeUsers(3);
  const Bytes& probe = users[1].probe;
  const Bytes small = Finger(1000, 0, 0, 8);  // quick to match 16384 times
  const unsigned char* t[3] = {users[0].probe.data(), users[1].probe.data(), users[2].probe.data()};
  uint32_t lengths[3] = {uint32_t(users[0].probe.size()), uint32_t(users[1].probe.size()),
                         uint32_t(users[2].probe.size())};
  IDMatchCandidate c{};
  // One below the probe's score against itself, so that this score is just above word 8 and
  // matches.
  Word8(TScore(probe, probe) - 1);
  EXPECT_EQ(TarnicIDMgrHelper::GetMatchCandidate(probe.data(), uint32_t(probe.size()), t, lengths, 3, &c), ID_MATCH);
  EXPECT_EQ(std::string(c.szUserID), "1");
  EXPECT_EQ(c.nFinger, -1);
  EXPECT_EQ(c.nScore, TScore(probe, probe));

  // Equal scores put the higher index first; n from 1 to 16384.
  std::vector<const unsigned char*> same(CoarseMatcher::nMaxTemplates + 1, small.data());
  std::vector<uint32_t> sameLengths(same.size(), uint32_t(small.size()));
  int32_t scores[2];
  uint32_t indices[2], count = 2;
  // The list has one entry more than the limit, so the refused count of 16385 is still backed by
  // real pointers.
  EXPECT_EQ(TarnicIDMgrHelper::TarnicMatchWithGallery(small.data(), uint32_t(small.size()), same.data(),
                                                      sameLengths.data(), 16385, count, scores, indices),
            ID_PARAMETER);
  // The count goes in as the room in scores and indices and comes back as the number filled, so it
  // is set again after the refused call.
  count = 2;
  EXPECT_EQ(TarnicIDMgrHelper::TarnicMatchWithGallery(small.data(), uint32_t(small.size()), same.data(),
                                                      sameLengths.data(), 16384, count, scores, indices),
            ID_OK);
  EXPECT_EQ(count, 2u);
  // All 16384 scores are equal, so the last two positions, 16383 and 16382, come first in that
  // order.
  EXPECT_EQ(indices[0], 16383u);
  EXPECT_EQ(indices[1], 16382u);
  EXPECT_EQ(scores[0], scores[1]);

  // Cross-check: a pair scoring exactly word 8 passes, a lower one stops with 23.
  Bytes buf(2048 * 3, 0);
  for (int i = 0; i < 3; ++i) {
    // The slots hold users 1, 1 and 2, so the first pair is identical and the second is not.
    const Bytes& r = users[i == 2 ? 2 : 1].probe;
    std::memcpy(&buf[2048 * i], r.data(), r.size());
  }
  Word8(TScore(probe, probe));
  QFX::testing::TimingReport(false);
  EXPECT_EQ(TarnicIDMgrHelper::DoTemplatesMatch(buf.data(), 2), ID_OK);
  EXPECT_EQ(TarnicIDMgrHelper::DoTemplatesMatch(buf.data(), 3), ID_ENROLLMENTS_DO_NOT_MATCH);
  // The report has to name the cross-check, so its timing entry must stay under this name.
  EXPECT_NE(QFX::testing::TimingReport(true).find("DoTemplatesMatch"), std::string::npos);

  // No "FMR" and zero, and a failed match (no score table) zero the score.
  Bytes noMagic = probe;
  noMagic[3] = 'X';
  int32_t score = 5;
  EXPECT_EQ(TarnicIDMgrHelper::GetMatchScore(noMagic.data(), uint32_t(noMagic.size()), probe.data(),
                                             uint32_t(probe.size()), score),
            ID_PARAMETER);
  // Left to the end because nothing can be scored after it.
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(0), 0);
  // Starts at 5 so that the zero below is known to come from the failed call.
  score = 5;
  EXPECT_EQ(TarnicIDMgrHelper::GetMatchScore(probe.data(), uint32_t(probe.size()), probe.data(),
                                             uint32_t(probe.size()), score),
            ID_PARAMETER);
  EXPECT_EQ(score, 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
