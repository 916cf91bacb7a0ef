// Enrolment tables of the own 1:N engine: the memory budget, entry ids and users, the pair hash
// table and deactivation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/identification/records/QFXOneToN.h"
#include "engine/identification/records/QFXOneToNLookups.h"
#include "engine/tests/identification/records_test_support.h"

namespace READER_UNITY_ID {

namespace {

using recordstest::Bytes;

// The memory limit defaults to 16 MiB, and only the budget tests pass another. No debug level is
// set, so Init needs no folder here.
QFX1NInit MakeInit(uint32_t templates, uint16_t perUser, uint32_t memory = 16777216) {
  QFX1NInit init{};
  init.maxAvailableMemory = memory;
  init.maxTemplates = templates;
  init.maxEnrollmentsPerUser = perUser;
  init.maxFeaturesPerTemplate = 500;
  init.maxFeaturesPerUser = 250;
  init.maxRotationAngle = 45;
  init.minPairStrength = 2;
  return init;
}

struct Pair {
  uint32_t hashIdx;
  int8_t direction;
  uint16_t x, y;
};

// An L1N template: tag, count, version, zero, then (hash index, packed word) per pair.
Bytes L1N(const std::vector<Pair>& pairs, uint32_t count, uint8_t version = 1) {
  // The buffer is sized by the pairs given, while the header takes its number from the count
  // argument. Keeping the two apart lets a test state more pairs than the template holds.
  Bytes t(8 + 8 * pairs.size());
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) t[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(0, 0x55);
  // The count has 16 bits, low byte first: 3001 is stored as 0xB9, 0x0B.
  t[4] = static_cast<unsigned char>(count);
  t[5] = static_cast<unsigned char>(count >> 8);
  t[6] = version;
  for (size_t i = 0; i < pairs.size(); ++i) {
    put32(8 + 8 * i, pairs[i].hashIdx);
    put32(12 + 8 * i, PackSecFeat(pairs[i].direction, pairs[i].x, pairs[i].y));
  }
  return t;
}

Bytes OnePair(uint32_t h = 100) { return L1N({{h, 5, 50, 60}}, 1); }

int Enrol(QFXOneToN& e, const Bytes& t, uint32_t user) { return e.EnrollL1N(t.data(), t.size(), user); }

// Follows a bucket from its head and collects the entry id from each key, so the result shows the
// order of the chain as well as its members. An empty bucket gives an empty list.
std::vector<uint16_t> ChainEntries(const QFXOneToN& e, uint32_t h) {
  std::vector<uint16_t> ids;
  for (SecFeat* s = e.Bucket(h); s != nullptr; s = s->next) {
    uint16_t id = 0;
    UnpackSecFeatHash(s->key, nullptr, nullptr, &id);
    ids.push_back(id);
  }
  return ids;
}

TEST(OneToNEnrolment, BudgetAgainstTheMemoryLimit) {
  struct Case {
    uint32_t templates;
    uint16_t perUser;
    bool fixedUsers;
    uint32_t total;  // P + W
  };
  // The database's member, a generalised member, the most templates 16 MiB holds and one more,
  // 3,000 templates of three enrolments each (twice 16 MiB), and the fixed user count with
  // E = 0 (370 users of 24 bytes: 8,880).
  const Case cases[] = {{999, 3, false, 11695568}, {1000, 1, false, 11722260},
                        {1472, 1, false, 16776436}, {1473, 1, false, 16787144},
                        {3000, 3, false, 33090260}, {100, 0, true, 1024340 + 400000 + 946600},
                        {100, 0, false, 1015460 + 400000 + 946600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.templates);
    QFXOneToN tight;
    // One byte below the computed total must fail, and exactly the total must succeed further
    // down. The pair of checks pins the budget to the byte.
    QFX1NInit init = MakeInit(c.templates, c.perUser, c.total - 1);
    EXPECT_EQ(tight.Init(&init, c.fixedUsers), 1);
    // After a failed Init the engine counts as not set up, and the calls tried here answer 9.
    EXPECT_EQ(Enrol(tight, OnePair(), 1), 9);
    EXPECT_EQ(tight.Enrolling(true), 9);
    EXPECT_EQ(tight.DeactivateUser(1), 9);
    QFX1NDiag d{};
    EXPECT_EQ(tight.GetDiagnostics(&d), 9);
    QFXOneToN fits;
    init.maxAvailableMemory = c.total;
    EXPECT_EQ(fits.Init(&init, c.fixedUsers), 0);
    if (c.fixedUsers) {
      // With 0 enrolments per user there is nothing to divide the templates by, so the fixed count
      // applies. Its 370 users at 24 bytes are the 8,880 bytes between the last two totals in the
      // table.
      EXPECT_EQ(fits.MaxUsers(), 370);
    }
  }
  for (uint32_t t : {1472u, 1473u}) {
    QFXOneToN e;
    QFX1NInit init = MakeInit(t, 1);
    // The same border seen from the 16 MiB side: 1472 templates need 16776436 of 16777216 bytes
    // and leave 780, but one more template costs 10708.
    EXPECT_EQ(e.Init(&init, false), t == 1472 ? 0 : 1);
  }
  // Entry ids have 14 bits in the pair key.
  QFXOneToN big;
  // 14 bits reach 16383, so 16384 templates are one too many. The memory limit is set to its
  // 32-bit maximum to keep the budget from being the cause.
  QFX1NInit init = MakeInit(16384, 3, 0xFFFFFFFF);
  EXPECT_EQ(big.Init(&init, false), 1);
}

TEST(OneToNEnrolment, DatabaseMemberFiguresAndReinitialisation) {
  QFXOneToN e;
  QFX1NInit init = MakeInit(999, 3);
  ASSERT_EQ(e.Init(&init, false), 0);
  EXPECT_EQ(e.MaxUsers(), 333);
  EXPECT_EQ(e.MatchingPoolSize(), 6368344u);
  EXPECT_EQ(e.PeakStaticMemory(), 5046224u);
  // 45 degrees are 45 * 256 / 360 = 32 units, with 256 units to the full turn.
  EXPECT_EQ(e.MaxRotation(), 32);
  QFX1NDiag d{};
  ASSERT_EQ(e.GetDiagnostics(&d), 0);
  EXPECT_EQ(d.templates, 0u);
  EXPECT_EQ(d.buckets, 0u);
  EXPECT_EQ(d.users, 0u);
  EXPECT_EQ(d.bytesUsed, 1026248u);
  // Used and free bytes add up to the peak static memory, 1026248 + 4019976 = 5046224, and this
  // sum must still hold after each enrolment.
  EXPECT_EQ(d.bytesFree, 4019976u);
  EXPECT_EQ(d.bytesLost, 0u);

  ASSERT_EQ(e.Enrolling(true), 0);
  ASSERT_EQ(Enrol(e, L1N({{7, 1, 10, 10}, {8, 2, 20, 20}}, 2), 42), 0);
  ASSERT_EQ(e.GetDiagnostics(&d), 0);
  EXPECT_EQ(d.templates, 1u);
  EXPECT_EQ(d.buckets, 2u);
  EXPECT_EQ(d.users, 1u);
  // The enrolment takes 72 bytes from the pools, 24 of them for the new user.
  EXPECT_EQ(d.bytesUsed, 1026248u + 2 * 16 + 16 + 24);
  EXPECT_EQ(d.bytesUsed + d.bytesFree, 5046224u);

  // A second set-up keeps the pools of unchanged size and starts empty.
  ASSERT_EQ(e.Init(&init, false), 0);
  ASSERT_EQ(e.GetDiagnostics(&d), 0);
  EXPECT_EQ(d.bytesUsed, 1026248u);
  EXPECT_EQ(d.buckets, 0u);
  EXPECT_EQ(e.Bucket(7), nullptr);
  EXPECT_EQ(e.Users(), nullptr);
  ASSERT_EQ(Enrol(e, OnePair(7), 43), 0);
  // Entry ids start at 1 again after a second Init, so ids remembered from before it no longer
  // mean anything.
  EXPECT_EQ(ChainEntries(e, 7), std::vector<uint16_t>({1}));
}

// Degrees are reduced by whole turns, folded into 0 to 180 and rounded to units. 200 becomes 360 -
// 200 = 160, and 160 * 256 / 360 = 113.8 gives 114. 539 becomes 179 and gives 127.
TEST(OneToNEnrolment, RotationLimitInUnits) {
  const std::pair<int32_t, uint16_t> cases[] = {{45, 32},   {200, 114}, {180, 128}, {0, 0},
                                                {539, 127}, {-180, 128}, {720, 0},  {-45, 32},
                                                {32767, 5}};  // 32767 is 7 degrees past whole turns
  // The parameter is unsigned, so -45 is passed as 65491. The expected 32 shows that the value is
  // taken as signed again inside.
  for (const auto& c : cases)
    EXPECT_EQ(QFXOneToN::RotationUnits(static_cast<uint16_t>(c.first)), c.second) << c.first;
}

// The hook is shared state and stays set until it is called with 0, so it has to be cleared before
// the second Init. The same engine object must then work normally.
TEST(OneToNEnrolment, PoolCreationFailureLeavesTheEngineUninitialised) {
  for (int failing : {1, 2}) {
    QFXOneToN e;
    QFX1NInit init = MakeInit(10, 3);
    qfx1n_test::FailPoolCreations(failing);
    EXPECT_EQ(e.Init(&init, false), 1);
    qfx1n_test::FailPoolCreations(0);
    EXPECT_EQ(Enrol(e, OnePair(), 1), 9);
    EXPECT_EQ(e.Init(&init, false), 0);
    EXPECT_EQ(Enrol(e, OnePair(), 1), 0);
  }
}

TEST(OneToNEnrolment, EntryIdsUsersAndLimits) {
  QFXOneToN e;
  QFX1NInit init = MakeInit(999, 3);
  ASSERT_EQ(e.Init(&init, false), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Enrol(e, OnePair(), 1), 0);
  // The fourth template of user 1 is refused before an id is taken.
  EXPECT_EQ(Enrol(e, OnePair(), 1), 8);
  // User 1 holds ids 1 to 3 and the refused template took none, so this one gets id 4.
  ASSERT_EQ(Enrol(e, OnePair(), 2), 0);
  uint32_t user = 0;
  uint8_t pos = 0;
  ASSERT_EQ(e.FindUser(4, &user, &pos), 0);
  EXPECT_EQ(user, 2u);
  // The position counts a user's own templates from 1: id 4 is the first of user 2, and id 3 the
  // third of user 1.
  EXPECT_EQ(pos, 1);
  ASSERT_EQ(e.FindUser(3, &user, &pos), 0);
  EXPECT_EQ(user, 1u);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(e.FindUser(5, &user, &pos), 4);

  // 3000 pairs is the largest header; 3001 is refused and its id consumed.
  std::vector<Pair> many(3001, Pair{11, 0, 1, 1});
  // Drops the last of the 3001 pairs, so the stated count and the real length agree at the limit.
  Bytes full = L1N(std::vector<Pair>(many.begin(), many.end() - 1), 3000);
  EXPECT_EQ(Enrol(e, full, 3), 0);
  EXPECT_EQ(e.Descriptor(5), 3000u);
  EXPECT_EQ(Enrol(e, L1N(many, 3001), 4), 3);
  EXPECT_EQ(e.Descriptor(6), 0u);
  EXPECT_EQ(Enrol(e, L1N(many, 3, 2), 4), 3);  // version 2
  ASSERT_EQ(Enrol(e, OnePair(), 4), 0);
  // Id 5 went to the full template, 6 to the one with 3001 pairs and 7 to the one with version 2,
  // which leaves 8 for this enrolment. A template rejected for its header uses up an id, unlike
  // one refused by the per-user limit.
  EXPECT_EQ(e.LastEntryId(), 8);
  EXPECT_EQ(e.FindUser(8, &user, &pos), 0);
  EXPECT_EQ(user, 4u);
}

TEST(OneToNEnrolment, AfterEveryIdIsTakenEnrolmentAnswersFull) {
  QFXOneToN e;
  QFX1NInit init = MakeInit(4, 1);
  ASSERT_EQ(e.Init(&init, false), 0);
  ASSERT_EQ(Enrol(e, OnePair(), 1), 0);
  EXPECT_EQ(Enrol(e, L1N({}, 0, 7), 2), 3);  // fails, id 2 consumed
  ASSERT_EQ(Enrol(e, OnePair(), 3), 0);
  ASSERT_EQ(Enrol(e, OnePair(), 4), 0);
  // Ids 1 to 4 are gone although only three templates are stored. The id lost to the failed
  // template is not given out again.
  EXPECT_EQ(Enrol(e, OnePair(), 5), 7);
  EXPECT_EQ(Enrol(e, OnePair(), 6), 7);
  // Max users 4 / 1 = 4 with three users known: the ids are what ran out. A fifth user of a
  // roomier engine meets the users limit instead.
  QFXOneToN f;
  init = MakeInit(4, 2);
  // 4 templates at 2 per user allow 2 users. The third user is refused while ids remain, and user
  // 1, already known, can still enrol.
  ASSERT_EQ(f.Init(&init, false), 0);
  ASSERT_EQ(Enrol(f, OnePair(), 1), 0);
  ASSERT_EQ(Enrol(f, OnePair(), 2), 0);
  EXPECT_EQ(Enrol(f, OnePair(), 3), 7);
  EXPECT_EQ(Enrol(f, OnePair(), 1), 0);
}

// Deactivation takes the user out of the list and sets the descriptor of its entry to 0. The pairs
// stay chained in their bucket, so code that walks a chain has to expect entries whose descriptor
// is 0.
TEST(OneToNEnrolment, DeactivationUnlinksTheUserOnly) {
  QFXOneToN e;
  QFX1NInit init = MakeInit(999, 3);
  ASSERT_EQ(e.Init(&init, false), 0);
  for (uint32_t u : {1u, 2u, 3u}) ASSERT_EQ(Enrol(e, OnePair(9), u), 0);
  ASSERT_EQ(e.DeactivateUser(2), 0);
  EXPECT_EQ(e.Descriptor(2), 0u);
  EXPECT_EQ(e.Descriptor(1), 1u);
  EXPECT_EQ(e.Descriptor(3), 1u);
  uint32_t user = 0;
  EXPECT_EQ(e.FindUser(2, &user, nullptr), 4);
  ASSERT_EQ(e.FindUser(3, &user, nullptr), 0);
  EXPECT_EQ(user, 3u);
  ASSERT_NE(e.Users(), nullptr);
  EXPECT_EQ(e.Users()->userId, 1u);
  ASSERT_NE(e.Users()->next, nullptr);
  EXPECT_EQ(e.Users()->next->userId, 3u);
  EXPECT_EQ(e.Users()->next->next, nullptr);
  // Ids, pairs and the users count stay.
  EXPECT_EQ(ChainEntries(e, 9), std::vector<uint16_t>({1, 2, 3}));
  QFX1NDiag d{};
  ASSERT_EQ(e.GetDiagnostics(&d), 0);
  EXPECT_EQ(d.users, 3u);
  EXPECT_EQ(d.templates, 3u);
  // The user can no longer be found, so a second call answers 10, the same as for a user who was
  // never enrolled.
  EXPECT_EQ(e.DeactivateUser(2), 10);

  QFXOneToN only;
  ASSERT_EQ(only.Init(&init, false), 0);
  EXPECT_EQ(only.DeactivateUser(1), 10);
  ASSERT_EQ(Enrol(only, OnePair(), 1), 0);
  // Removing the only user empties the list. The next enrolment must be able to start it afresh,
  // and it gets id 2 because id 1 is not reused.
  ASSERT_EQ(only.DeactivateUser(1), 0);
  EXPECT_EQ(only.Users(), nullptr);
  ASSERT_EQ(Enrol(only, OnePair(), 5), 0);
  ASSERT_NE(only.Users(), nullptr);
  EXPECT_EQ(only.Users()->userId, 5u);
  EXPECT_EQ(only.LastEntryId(), 2);
}

TEST(OneToNEnrolment, PairKeysBucketsAndChainOrder) {
  QFXOneToN e;
  QFX1NInit init = MakeInit(999, 3);
  ASSERT_EQ(e.Init(&init, false), 0);
  ASSERT_EQ(Enrol(e, L1N({{300, -7, 700, 20}}, 1), 1), 0);
  ASSERT_NE(e.Bucket(300), nullptr);
  uint16_t x = 0, y = 0, id = 0;
  UnpackSecFeatHash(e.Bucket(300)->key, &x, &y, &id);
  // The x of 700 is limited to 511 when packed into the key, while 20 fits and is kept.
  EXPECT_EQ(x, 511);
  EXPECT_EQ(y, 20);
  EXPECT_EQ(id, 1);
  // The direction is held beside the key and keeps its sign.
  EXPECT_EQ(e.Bucket(300)->direction, -7);

  // A hash index past the table: 3, descriptor 0; the pairs chained before it stay.
  EXPECT_EQ(Enrol(e, L1N({{300, 0, 1, 1}, {126781, 0, 1, 1}}, 2), 2), 3);
  EXPECT_EQ(e.Descriptor(2), 0u);
  // Pairs are chained one by one, so the first pair of the failed template is already in the
  // bucket under id 2 when the second is rejected. Only the zero descriptor marks it as inactive.
  EXPECT_EQ(ChainEntries(e, 300), std::vector<uint16_t>({1, 2}));
  // 126780 is the last bucket of a table of 126781. This enrolment takes id 3, which is why bucket
  // 300 later shows 1, 2, 4, 5.
  ASSERT_EQ(Enrol(e, L1N({{126780, 0, 1, 1}}, 1), 2), 0);

  // Appends keep enrolment order through the tails and, after them, by walking the bucket.
  ASSERT_EQ(e.Enrolling(true), 0);
  // Switching the enrolling mode on twice in a row is allowed and must not disturb the order of
  // the chains.
  ASSERT_EQ(e.Enrolling(true), 0);
  ASSERT_EQ(Enrol(e, OnePair(300), 4), 0);
  ASSERT_EQ(e.Enrolling(false), 0);
  ASSERT_EQ(Enrol(e, OnePair(300), 5), 0);
  EXPECT_EQ(ChainEntries(e, 300), std::vector<uint16_t>({1, 2, 4, 5}));
  QFX1NDiag d{};
  ASSERT_EQ(e.GetDiagnostics(&d), 0);
  EXPECT_EQ(d.buckets, 2u);
}

TEST(OneToNEnrolment, LengthsOfStoredTemplates) {
  QFXOneToN e;
  QFX1NInit init = MakeInit(999, 3);
  ASSERT_EQ(e.Init(&init, false), 0);
  // A 2008-byte slot that states 3000 pairs is not read past its end.
  Bytes slot = L1N(std::vector<Pair>(250, Pair{1, 0, 1, 1}), 3000);
  ASSERT_EQ(slot.size(), 2008u);
  // 3000 pairs would need 8 + 3000 * 8 = 24008 bytes, far more than the 2008 given. The length is
  // compared before anything is chained, so bucket 1 stays empty.
  EXPECT_EQ(Enrol(e, slot, 1), 3);
  // 7 bytes are less than the 8-byte header.
  EXPECT_EQ(e.EnrollL1N(slot.data(), 7, 1), 3);
  EXPECT_EQ(e.EnrollL1N(nullptr, 8, 1), 3);
  EXPECT_EQ(e.Bucket(1), nullptr);
}

TEST(OneToNEnrolment, MinutiaeFormsMatchTheStoredConversion) {
  const Bytes a = recordstest::AnsiExample();
  QFXOneToN e;
  QFX1NInit init = MakeInit(999, 3);
  ASSERT_EQ(e.Init(&init, false), 0);
  uint32_t count = 0;
  unsigned char* tpl = nullptr;
  uint16_t size = 0;
  ASSERT_EQ(e.EnrollANSI(a.data(), a.size(), 77, &count, &tpl, &size), 0);
  ASSERT_NE(tpl, nullptr);
  EXPECT_GT(count, 0u);
  // The size returned is the room for the 500 pairs allowed, 4008 bytes, and not the length in
  // use. ConvertANSI reports the used length, so the comparison covers only that part.
  EXPECT_EQ(size, 8 + 8 * 500);
  Bytes converted(size);
  uint16_t convertedSize = 0;
  ASSERT_EQ(QFXOneToN::ConvertANSI(a.data(), a.size(), 77, 500, converted.data(), converted.size(),
                                   &convertedSize), 0);
  EXPECT_EQ(convertedSize, 8 + 8 * count);
  EXPECT_EQ(std::memcmp(tpl, converted.data(), convertedSize), 0);

  // The returned template enrolled in a second engine gives the same buckets.
  QFXOneToN f;
  ASSERT_EQ(f.Init(&init, false), 0);
  ASSERT_EQ(f.EnrollL1N(tpl, size, 77), 0);
  QFX1NDiag de{}, df{};
  e.GetDiagnostics(&de);
  f.GetDiagnostics(&df);
  EXPECT_EQ(de.buckets, df.buckets);
  EXPECT_EQ(f.Descriptor(1), count);
  // The engine allocated the template for the caller, who gives it back through this function. It
  // is released only after the second engine has read it.
  QFXOneToN::FreeL1NTemplate(tpl);

  const unsigned char* three[3] = {a.data(), a.data(), a.data()};
  uint64_t lengths[3] = {a.size(), a.size(), a.size()};
  tpl = nullptr;
  ASSERT_EQ(e.EnrollANSI(three, lengths, 78, &count, &tpl, &size), 0);
  QFXOneToN::FreeL1NTemplate(tpl);
  Bytes wrong = a;
  wrong[0] = 'X';
  three[2] = wrong.data();
  // One bad record among the three is enough to refuse the whole enrolment.
  EXPECT_EQ(e.EnrollANSI(three, lengths, 79, &count, &tpl, &size), 3);
  EXPECT_EQ(e.EnrollANSI(wrong.data(), wrong.size(), 79, &count), 3);
  // A record cut short answers 3 and leaves its id inactive.
  const uint16_t before = e.LastEntryId();
  EXPECT_EQ(e.EnrollANSI(a.data(), a.size() / 2, 79, &count), 3);
  // The id is taken before the record has been read in full. The failure therefore uses up before
  // + 1, and the next good record gets before + 2.
  EXPECT_EQ(e.LastEntryId(), before + 1);
  EXPECT_EQ(e.Descriptor(before + 1), 0u);
  ASSERT_EQ(e.EnrollANSI(a.data(), a.size(), 79, &count), 0);
  EXPECT_EQ(e.Descriptor(before + 2), count);
}

}  // namespace

namespace {

TEST(OneToNEnrolment, ChainMetricsAndTheUnwrittenConfiguration) {
  QFXOneToN e;
  QFX1NInit init = MakeInit(999, 3);
  // The value 7 is a marker: it shows whether the call wrote anything, since 0 would look like an
  // ordinary result.
  uint32_t shortest = 7, longest = 7, occupied = 7;
  float median = 7;
  std::vector<uint32_t> lengths(108000, 0);
  e.GetETMetrics(&shortest, &longest, &median, &occupied, lengths.data());
  EXPECT_EQ(shortest, 7u);  // not initialised: nothing written
  ASSERT_EQ(e.Init(&init, false), 0);
  e.GetETMetrics(&shortest, &longest, &median, &occupied, lengths.data());
  EXPECT_EQ(occupied, 0u);
  EXPECT_EQ(shortest, 0u);
  EXPECT_EQ(longest, 0u);
  EXPECT_EQ(median, 0.0f);
  // Buckets 1 (three pairs), 4096 (one) and 64 (two); 60, outside the angle bins, is not counted.
  ASSERT_EQ(Enrol(e, L1N({{1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {4096, 0, 1, 1},
                          {64, 0, 1, 1}, {64, 0, 1, 1}, {60, 0, 1, 1}}, 7), 1), 0);
  // The chains have 3, 2 and 1 pairs, so the median is 2. The list of lengths matches buckets 1,
  // 64 and 4096 in ascending index, not in the order they were enrolled.
  e.GetETMetrics(&shortest, &longest, &median, &occupied, lengths.data());
  EXPECT_EQ(occupied, 3u);
  EXPECT_EQ(shortest, 1u);
  EXPECT_EQ(longest, 3u);
  EXPECT_EQ(median, 2.0f);
  EXPECT_EQ(std::vector<uint32_t>(lengths.begin(), lengths.begin() + 3),
            std::vector<uint32_t>({3, 2, 1}));

  // A debug level with no folder for its configuration file: 4, initialised.
  init.debugLevel = 2;
  QFXOneToN d;
  EXPECT_EQ(d.Init(&init, false), 4);
  EXPECT_TRUE(d.Initialised());
  EXPECT_EQ(Enrol(d, OnePair(), 1), 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
