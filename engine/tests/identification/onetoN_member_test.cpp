// A member of the own 1:N back end through its interface.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/identification/OpalOneToN.h"
#include "engine/tests/identification/records_test_support.h"

namespace READER_UNITY_ID {

namespace {

using recordstest::Bytes;

// One seed draws one list of 40 minutiae, and dx, dy move them all without changing the draws.
// Finger(3, 5, -5) is therefore Finger(3) shifted by (5, -5), angles included. The sums go through
// int so that a negative shift works on the unsigned positions.
Bytes Finger(uint32_t seed, int dx = 0, int dy = 0) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> pos(40, 420), angle(0, 179);
  recordstest::ViewSpec v;
  for (int i = 0; i < 40; ++i) {
    const uint32_t x = pos(rng), y = pos(rng);
    v.minutiae.push_back({1, uint32_t(int(x) + dx), uint32_t(int(y) + dy), angle(rng), 60});
  }
  return recordstest::AnsiRecord({v});
}

L1NInit DatabaseInit(uint32_t listSize, uint32_t memory = 16777216) {
  L1NInit init{};
  init.maxAvailableMemory = memory;
  init.maxTemplates = 999;
  init.maxEnrollmentsPerUser = 3;
  init.maxFeaturesPerTemplate = 500;
  init.maxFeaturesPerUser = 250;
  init.maxRotationAngle = 45;
  init.minPairStrength = 2;
  init.candidateListSize = listSize;
  return init;
}

// Owns one back end for a test's scope, so an ASSERT that leaves the test early still destroys it.
struct Member {
  IOpalOneToN* m = IOpalOneToN::GetNewMember();
  ~Member() { EXPECT_EQ(IOpalOneToN::DestroyMember(m), 1u); }
};

TEST(OneToNMember, IdentifyThroughTheInterface) {
  Member member;
  IOpalOneToN* m = member.m;
  const Bytes probe = Finger(3);
  uint32_t ids[4];
  int32_t scores[4];
  uint32_t count = 77;
  // Before InitEnrollment the search, the enrolment and the diagnostics each return 9.
  EXPECT_EQ(m->Identify(probe.data(), probe.size(), ids, scores, &count), 9u);
  EXPECT_EQ(m->EnrollL1N(probe.data(), probe.size(), 1), 9u);
  L1NDiag d{};
  EXPECT_EQ(m->GetDiagnostics(&d), 9u);

  L1NInit init = DatabaseInit(2);
  ASSERT_EQ(m->InitEnrollment(&init), 0u);
  // No votes: count 0 and the list's two entries cleared, the rest untouched.
  std::memset(ids, 0xFF, sizeof ids);
  // Filling with 0xFF makes an untouched score read -1 and an untouched id 0xFFFFFFFF, so a
  // cleared 0 can be told apart from an entry nobody wrote.
  std::memset(scores, 0xFF, sizeof scores);
  ASSERT_EQ(m->Identify(probe.data(), probe.size(), ids, scores, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ids[0], 0u);
  EXPECT_EQ(ids[1], 0u);
  EXPECT_EQ(scores[1], 0);
  EXPECT_EQ(ids[2], 0xFFFFFFFFu);

  // Five users holding templates of the probe's finger, converted as the database stores them.
  for (uint32_t u = 1; u <= 5; ++u) {
    // Shifts run from (1, -1) to (5, -5), so each template differs slightly from the probe.
    const Bytes r = Finger(3, int(u), -int(u));
    // Room for the 250 pairs asked of Convert378: an 8-byte header and 8 bytes a pair, 8 + 8 * 250
    // = 2008.
    Bytes tpl(2008);
    uint16_t size = 0;
    ASSERT_EQ(IOpalOneToN::Convert378(r.data(), r.size(), u, 250, tpl.data(), tpl.size(), &size),
              0u);
    ASSERT_EQ(m->EnrollL1N(tpl.data(), size, 100 + u), 0u);
  }
  ASSERT_EQ(m->FinalizeEnrollment(), 0u);
  ASSERT_EQ(m->Identify(probe.data(), probe.size(), ids, scores, &count), 0u);
  // Five users could match, but candidateListSize is 2, so two are reported and ids[2] keeps its
  // fill.
  ASSERT_EQ(count, 2u);
  EXPECT_GE(scores[0], scores[1]);
  EXPECT_GT(scores[1], 0);
  EXPECT_EQ(ids[2], 0xFFFFFFFFu);
  // The new size applies to the next search without another set-up. It only lengthens the list:
  // the first two ids must stay the same.
  ASSERT_EQ(m->SetCandidateListSize(4), 0u);
  uint32_t all[4];
  int32_t allScores[4];
  ASSERT_EQ(m->Identify(probe.data(), probe.size(), all, allScores, &count), 0u);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(all[0], ids[0]);
  EXPECT_EQ(all[1], ids[1]);

  // With a list size of 0 no entry is written, so the arrays may be null; count is still set.
  ASSERT_EQ(m->SetCandidateListSize(0), 0u);
  ASSERT_EQ(m->Identify(probe.data(), probe.size(), nullptr, nullptr, &count), 0u);
  EXPECT_EQ(count, 0u);

  m->SetCandidateListSize(2);
  Bytes wrong = probe;
  // A damaged first byte gives 3. The failed search must leave count and ids as they were, and the
  // diagnostics after it still show the five templates.
  wrong[0] = 'G';
  count = 9;
  ids[0] = 42;
  EXPECT_EQ(m->Identify(wrong.data(), wrong.size(), ids, scores, &count), 3u);
  EXPECT_EQ(count, 9u);
  EXPECT_EQ(ids[0], 42u);
  ASSERT_EQ(m->GetDiagnostics(&d), 0u);
  EXPECT_EQ(d.templates, 5u);
  EXPECT_EQ(d.users, 5u);

  // A second set-up starts over.
  ASSERT_EQ(m->InitEnrollment(&init), 0u);
  ASSERT_EQ(m->GetDiagnostics(&d), 0u);
  EXPECT_EQ(d.templates, 0u);
  ASSERT_EQ(m->Identify(probe.data(), probe.size(), ids, scores, &count), 0u);
  EXPECT_EQ(count, 0u);
}

TEST(OneToNMember, SetUpFailuresAndStatics) {
  Member member;
  // This memory limit makes InitEnrollment return 1. The member then behaves as if never set up,
  // and the calls below return 9.
  L1NInit init = DatabaseInit(2, 11695567);
  EXPECT_EQ(member.m->InitEnrollment(&init), 1u);
  const Bytes a = Finger(4);
  uint32_t n = 0;
  EXPECT_EQ(member.m->EnrollL1N(a.data(), a.size(), 1), 9u);
  EXPECT_EQ(member.m->Identify(a.data(), a.size(), nullptr, nullptr, &n), 9u);
  EXPECT_EQ(member.m->DeactivateUser(1), 9u);
  EXPECT_EQ(IOpalOneToN::DestroyMember(nullptr), 1u);

  // Only 12 is changed here, to 11; 10 and 0 pass through.
  EXPECT_EQ(MarshalQFXError(12), 11u);
  EXPECT_EQ(MarshalQFXError(10), 10u);
  EXPECT_EQ(MarshalQFXError(0), 0u);

  const Bytes b = Finger(5), c = Finger(6);
  // The overload for several views takes parallel arrays of pointers and lengths. With these three
  // records the result equals that of the first alone. Comparing whole buffers also covers the
  // bytes past the returned size.
  const unsigned char* three[3] = {a.data(), b.data(), c.data()};
  const uint64_t lengths[3] = {a.size(), b.size(), c.size()};
  Bytes one(2008), both(2008);
  uint16_t s1 = 0, s3 = 0;
  ASSERT_EQ(IOpalOneToN::Convert378(a.data(), a.size(), 9, 250, one.data(), one.size(), &s1), 0u);
  ASSERT_EQ(IOpalOneToN::Convert378(three, lengths, 9, 250, both.data(), both.size(), &s3), 0u);
  EXPECT_EQ(s1, s3);
  EXPECT_EQ(one, both);
}

}  // namespace

}  // namespace READER_UNITY_ID
