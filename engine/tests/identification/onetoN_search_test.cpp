// The pair-vote search of the own 1:N engine: vote acceptance, scoring and ranking through fed
// votes, and searches of generated fingers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/identification/records/QFXOneToN.h"
#include "engine/identification/records/QFXOneToNLookups.h"
#include "engine/tests/identification/records_test_support.h"

namespace READER_UNITY_ID {

namespace {

using recordstest::Bytes;

// templates bounds the whole database, perUser the enrolments of one user. The fed-vote tests use
// 10 and 1, so that each user is a single entry.
QFX1NInit MakeInit(uint32_t templates, uint16_t perUser = 3) {
  QFX1NInit init{};
  init.maxAvailableMemory = 16777216;
  init.maxTemplates = templates;
  init.maxEnrollmentsPerUser = perUser;
  init.maxFeaturesPerTemplate = 500;
  init.maxFeaturesPerUser = 250;
  init.maxRotationAngle = 45;
  init.minPairStrength = 2;
  return init;
}

// An L1N template of n pairs in one bucket, so that the entry's descriptor is n.
Bytes L1NOf(uint32_t n) {
  // Layout built here: an 8-byte header with the pair count in bytes 4 and 5, low byte first, then
  // 8 bytes a pair. 200 pairs give 0xC8, 0x00 and a length of 1608.
  Bytes t(8 + 8 * n, 0);
  t[4] = static_cast<unsigned char>(n);
  t[5] = static_cast<unsigned char>(n >> 8);
  t[6] = 1;
  for (uint32_t i = 0; i < n; ++i) {
    t[8 + 8 * i] = 1;
    // Every pair gets the same packed word, stored low byte first in the last four of its 8 bytes.
    const uint32_t w = PackSecFeat(0, 10, 10);
    for (int k = 0; k < 4; ++k) t[12 + 8 * i + k] = static_cast<unsigned char>(w >> (8 * k));
  }
  return t;
}

// A seeded finger: minutiae spread over the image, each moved by (dx, dy).
Bytes Finger(uint32_t seed, int dx = 0, int dy = 0) {
  // The generator is seeded afresh on each call, so equal seeds give equal fingers whatever ran
  // before, and a move leaves the angles alone.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> pos(40, 420), angle(0, 179);
  recordstest::ViewSpec v;
  for (int i = 0; i < 40; ++i) {
    const uint32_t x = pos(rng), y = pos(rng);
    v.minutiae.push_back({1, uint32_t(int(x) + dx), uint32_t(int(y) + dy), angle(rng), 60});
  }
  return recordstest::AnsiRecord({v});
}

struct Vote {
  int16_t rotation, x, y;
};

// Walks the engine's linked list from best to worst. Scores are appended, so the vector passed in
// should be empty. Call it between BuildMatchTable and EndSearch, after which the list is null.
std::vector<uint16_t> Ranked(const QFXOneToN& e, std::vector<uint32_t>* scores = nullptr) {
  std::vector<uint16_t> ids;
  for (const MatchEntry* m = e.MatchList(); m != nullptr; m = m->next) {
    ids.push_back(m->entryId);
    if (scores != nullptr) scores->push_back(m->score);
  }
  return ids;
}

// Puts votes straight into the engine's table, so scoring and ranking are tested without a probe.
// The order is Enrol, BeginSearch, Feed, BuildMatchTable, then Ranked. Entry ids count from 1 in
// order of enrolment, and here they equal the user numbers.
class FedVotes : public ::testing::Test {
 protected:
  void SetUp() override {
    QFX1NInit init = MakeInit(10, 1);
    ASSERT_EQ(engine.Init(&init, false), 0);
  }
  void Enrol(uint32_t pairs, uint32_t user) {
    const Bytes t = L1NOf(pairs);
    ASSERT_EQ(engine.EnrollL1N(t.data(), t.size(), user), 0);
  }
  // A failed ASSERT leaves only this helper, not the calling test. A vote beyond an entry's
  // capacity still returns 0.
  void Feed(uint16_t entry, Vote v, uint32_t times) {
    for (uint32_t i = 0; i < times; ++i)
      ASSERT_EQ(engine.AddToVoteTable(v.rotation, v.x, v.y, entry), 0);
  }
  QFXOneToN engine;
};

// The rotation is the enrolled angle minus the probe's, and must stay strictly below the limit of
// 32 in size: 31 passes, 32 does not. The offset is the enrolled midpoint minus the turned probe
// midpoint, and each axis must stay strictly below 300.
TEST(OneToNSearch, ConsiderEntryLimits) {
  struct Case {
    int8_t enrolled, probe;
    int32_t xe, ye, xp, yp;
    bool accepted;
    int16_t rotation, x, y;
  };
  const Case cases[] = {
      {32, 0, 10, 10, 10, 10, false, 0, 0, 0},   // |d| = R
      {0, 32, 10, 10, 10, 10, false, 0, 0, 0},
      {31, 0, 0, 0, 0, 0, true, 31, 0, 0},
      {0, 0, 299, 0, 0, 0, true, 0, 299, 0},
      {0, 0, 300, 0, 0, 0, false, 0, 0, 0},
      {0, 0, 0, 0, 0, 299, true, 0, 0, -299},
      {0, 0, 0, 0, 0, 300, false, 0, 0, 0},
      {0, 0, 0, 300, 0, 0, false, 0, 0, 0},
      {10, -6, 0, 0, 0, 0, true, 16, 0, 0},  // 10 and 250 as unsigned bytes
      {-6, 10, 0, 0, 0, 0, true, -16, 0, 0},
  };
  for (const Case& c : cases) {
    // The outputs are compared only for accepted pairs; a rejected pair promises nothing about
    // them.
    int16_t r = 99, x = 99, y = 99;
    const bool ok = QFXOneToN::ConsiderEntry(c.enrolled, c.xe, c.ye, c.probe, c.xp, c.yp, 32, &r,
                                             &x, &y);
    EXPECT_EQ(ok, c.accepted) << int(c.enrolled) << " " << c.xe << " " << c.yp;
    if (ok && c.accepted) {
      EXPECT_EQ(r, c.rotation);
      EXPECT_EQ(x, c.x);
      EXPECT_EQ(y, c.y);
    }
  }
  // d = 64: probe midpoint (100, 50) onto enrolled (300, 100).
  int16_t r = 0, x = 0, y = 0;
  // 64 steps are a quarter turn, which takes (100, 50) to (50, -100). The offset is then 300 - 50
  // = 250 and 100 + 100 = 200. The limit is 128 here so that a turn this large is accepted.
  ASSERT_TRUE(QFXOneToN::ConsiderEntry(64, 300, 100, 0, 100, 50, 128, &r, &x, &y));
  EXPECT_EQ(r, 64);
  EXPECT_EQ(x, 250);
  EXPECT_EQ(y, 200);
}

TEST_F(FedVotes, ScoreAndOutliersStillRanked) {
  Enrol(200, 1);
  Enrol(50, 2);
  ASSERT_EQ(engine.BeginSearch(), 0);
  Feed(1, {0, 3, 4}, 30);
  // These two votes lie 500 apart and neither counts towards the score, yet entry 2 must still be
  // listed, with 0.
  Feed(2, {0, -250, 0}, 1);
  Feed(2, {0, 250, 0}, 1);
  // The 300 is the probe's pair count. Added to the 200 enrolled pairs of entry 1 it gives the
  // divisor 500.
  ASSERT_EQ(engine.BuildMatchTable(300, 10), 0);
  std::vector<uint32_t> scores;
  EXPECT_EQ(Ranked(engine, &scores), std::vector<uint16_t>({1, 2}));
  EXPECT_EQ(scores, std::vector<uint32_t>({12288, 0}));  // 30 x 204,800 / 500
  engine.EndSearch();
  EXPECT_EQ(engine.MatchList(), nullptr);
}

// All three entries keep 10 votes of 100 + 100 pairs and score 10,240. Entry 2 leads because it
// received 12 votes before the outliers went; entries 1 and 3 tie on votes as well, so the lower
// id comes first.
TEST_F(FedVotes, TiesRankMoreVotesThenLowerId) {
  for (uint32_t u = 1; u <= 3; ++u) Enrol(100, u);
  ASSERT_EQ(engine.BeginSearch(), 0);
  Feed(1, {0, 0, 0}, 10);
  Feed(2, {0, 0, 0}, 10);
  Feed(2, {0, 280, 0}, 1);  // outliers of the first pass
  Feed(2, {0, -280, 0}, 1);
  Feed(3, {0, 0, 0}, 10);
  ASSERT_EQ(engine.BuildMatchTable(100, 10), 0);
  std::vector<uint32_t> scores;
  EXPECT_EQ(Ranked(engine, &scores), std::vector<uint16_t>({2, 1, 3}));
  EXPECT_EQ(scores[0], scores[2]);
}

TEST_F(FedVotes, EarlyStopOnceNoEntryCanReachTheBest) {
  for (uint32_t u = 1; u <= 5; ++u) Enrol(100, u);
  ASSERT_EQ(engine.BeginSearch(), 0);
  // 499 votes, of which the 100 at the median survive.
  Feed(1, {0, -250, 0}, 200);
  // In sorted order votes 1 to 200 are at -250 and votes 201 to 300 at 0, so the middle one, the
  // 250th, is at 0.
  Feed(1, {0, 0, 0}, 100);
  Feed(1, {0, 250, 0}, 199);
  Feed(2, {0, 0, 0}, 150);
  Feed(3, {0, 0, 0}, 99);
  Feed(4, {0, 0, 0}, 98);
  Feed(5, {0, 0, 0}, 99);
  ASSERT_EQ(engine.BuildMatchTable(100, 1), 0);
  std::vector<uint32_t> scores;
  // Entry 2 keeps 150 votes and scores 153,600; entry 1 has the most votes but only 102,400.
  // Entries 4 and 5, with 98 and 99 votes, could reach at most 100,352 and 101,376, so they are
  // not listed.
  EXPECT_EQ(Ranked(engine, &scores), std::vector<uint16_t>({2, 1, 3}));
  EXPECT_EQ(scores[1], 100u * 204800 / 200);
}

TEST_F(FedVotes, FiveHundredVotesAreScored) {
  Enrol(100, 1);
  Enrol(100, 2);
  ASSERT_EQ(engine.BeginSearch(), 0);
  Feed(1, {0, 0, 0}, 501);  // the 501st is not recorded
  Feed(2, {0, 0, 0}, 500);
  // This vote finds entry 2 full at 500. Were it recorded, entry 2 would have more votes than
  // entry 1 and win the tie; as it is, both score 512,000 and the lower id leads.
  Feed(2, {0, 200, 200}, 1);
  ASSERT_EQ(engine.BuildMatchTable(100, 10), 0);
  std::vector<uint32_t> scores;
  EXPECT_EQ(Ranked(engine, &scores), std::vector<uint16_t>({1, 2}));
  EXPECT_EQ(scores, std::vector<uint32_t>({500u * 204800 / 200, 500u * 204800 / 200}));
}

TEST(OneToNSearch, ProbesOfTheInterface) {
  QFXOneToN e;
  const Bytes probe = Finger(1);
  // The sevens show whether a call wrote to the candidates.
  MatchCandidate c[3] = {{7, 7, 7}, {7, 7, 7}, {7, 7, 7}};
  // count goes in as the room in c and comes out as the number of candidates written.
  uint32_t count = 3;
  EXPECT_EQ(e.MatchANSI(probe.data(), probe.size(), c, &count), 9);
  QFX1NInit init = MakeInit(20);
  ASSERT_EQ(e.Init(&init, false), 0);
  // Nothing enrolled: no votes.
  ASSERT_EQ(e.MatchANSI(probe.data(), probe.size(), c, &count), 0);
  EXPECT_EQ(count, 0u);
  Bytes wrong = probe;
  // A wrong header byte, a record cut short by 10 bytes and one of 3 bytes all give 3, with count
  // and candidates left alone.
  wrong[1] = 'X';
  count = 3;
  EXPECT_EQ(e.MatchANSI(wrong.data(), wrong.size(), c, &count), 3);
  EXPECT_EQ(e.MatchANSI(probe.data(), probe.size() - 10, c, &count), 3);
  EXPECT_EQ(e.MatchANSI(probe.data(), 3, c, &count), 3);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(c[0].userId, 7u);

  uint32_t n = 0;
  ASSERT_EQ(e.EnrollANSI(probe.data(), probe.size(), 11, &n), 0);
  ASSERT_EQ(e.EnrollANSI(probe.data(), probe.size(), 12, &n), 0);
  // No room is not an error: the search succeeds and writes no candidate.
  count = 0;
  ASSERT_EQ(e.MatchANSI(probe.data(), probe.size(), c, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(c[0].userId, 7u);
  count = 3;
  ASSERT_EQ(e.MatchANSI(probe.data(), probe.size(), c, &count), 0);
  ASSERT_EQ(count, 2u);
  // Both users hold the same record and so tie; 11 was enrolled first and has the lower entry id.
  // Positions count from 1.
  EXPECT_EQ(c[0].userId, 11u);
  EXPECT_EQ(c[0].position, 1);
  EXPECT_GT(c[0].score, 0u);
  EXPECT_EQ(c[1].userId, 12u);
  ASSERT_EQ(e.DeactivateUser(11), 0);
  count = 3;
  ASSERT_EQ(e.MatchANSI(probe.data(), probe.size(), c, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(c[0].userId, 12u);
  uint32_t user = 0;
  int32_t score = -1;
  // The overload for a single result must agree with the first candidate of the list.
  ASSERT_EQ(e.MatchANSI(probe.data(), probe.size(), &user, &score), 0);
  EXPECT_EQ(user, 12u);
  EXPECT_EQ(uint32_t(score), c[0].score);

  // The forced failure is set outside the engine object, so it has to be switched off again. The
  // check between is an EXPECT, so that a failure there cannot skip the reset.
  qfx1n_test::FailPoolCreations(1);
  count = 3;
  EXPECT_EQ(e.MatchANSI(probe.data(), probe.size(), c, &count), 1);
  qfx1n_test::FailPoolCreations(0);
  EXPECT_EQ(count, 3u);
}

TEST(OneToNSearch, MovedProbeFindsItsFingerAmongTwoHundred) {
  QFXOneToN e;
  QFX1NInit init = MakeInit(999);
  ASSERT_EQ(e.Init(&init, false), 0);
  ASSERT_EQ(e.Enrolling(true), 0);
  uint32_t n = 0;
  for (uint32_t f = 0; f < 200; ++f) {
    const Bytes r = Finger(100 + f);
    ASSERT_EQ(e.EnrollANSI(r.data(), r.size(), 1000 + f, &n), 0);
  }
  // The first, an inner and the last enrolled finger, each probed with all its minutiae moved by
  // (30, 20).
  for (uint32_t f : {0u, 77u, 199u}) {
    const Bytes probe = Finger(100 + f, 30, 20);
    MatchCandidate c[10] = {};
    uint32_t count = 10;
    ASSERT_EQ(e.MatchANSI(probe.data(), probe.size(), c, &count), 0);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(c[0].userId, 1000 + f);
    // A strict lead shows that the finger won on score and not through the tie rule for lower ids.
    if (count > 1) {
      EXPECT_GT(c[0].score, c[1].score);
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
