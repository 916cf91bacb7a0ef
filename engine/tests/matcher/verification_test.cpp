// 1:1 verification operations: degrees to rotation units, the rigid comparison of records
// with its outputs, the result codes of each family, the elastic comparison of templates
// (the caller's gallery bytes untouched, truncated templates refused), and parallel calls.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/matcher/ElasticMatching.h"
#include "engine/matcher/MorvexVerification.h"
#include "morvex_test_support.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace READER_UNITY_ID {

namespace {

// Operations that need the initialised state.
class Verifying : public morvextest::Initialised {};

// An ANSI record of Annex B.2 view 0 turned by a quarter: (x, y) -> (300 - y, x + 50).
std::vector<uint8_t> quarterTurnedAnnex() {
  const std::vector<uint8_t> b2 = morvextest::annexB2();
  auto view = synth::loadAnsiView(b2, 29, 0);
  synth::Finger f;
  f.position = b2[26];
  f.quality = b2[28];
  for (int i = 0; i < view->getCount(); ++i) {
    const MinutiaePoint& m = view->getMinutia(i);
    // A quarter turn is 64 of 256 direction units. A minutia at (100, 14) with direction 176 goes
    // to (286, 150) with 240; the mask wraps sums past 255, so 200 becomes 8.
    f.minutiae.push_back(synth::Point{300 - m.y(), m.x() + 50, (m.angle() + 64) & 255, view->isEnding(i), m.quality()});
  }
  return synth::ansiRecord(f);
}

// A record of the same header without views.
std::vector<uint8_t> withoutViews() {
  const std::vector<uint8_t> b2 = morvextest::annexB2();
  std::vector<uint8_t> r(b2.begin(), b2.begin() + 26);
  // The stated length must match the 26 bytes kept, and byte 24 is the view count, so the record
  // still reads and fails only for want of a view.
  r[8] = 0;
  r[9] = 26;
  r[24] = 0;
  return r;
}

std::vector<uint8_t> generated(uint32_t seed, int minutiae = 40, int ridges = 30) {
  templatetest::Spec spec;
  spec.minutiae = minutiae;
  spec.ridges = ridges;
  spec.seed = seed;
  return morvextest::templateBytes(spec);
}

TEST(Verification, DegreesBecomeRotationUnits) {
  struct Case {
    // Units are 256 to the turn and fractions are cut: 1 degree is 0.71 and gives 0, 2 degrees are
    // 1.42 and give 1. The sign is kept, and 360 gives 256 without wrapping to 0.
    int degrees, units;
  } cases[] = {{180, 128}, {90, 64}, {1, 0}, {2, 1}, {45, 32}, {0, 0}, {-90, -64}, {360, 256}};
  for (const Case& c : cases) EXPECT_EQ(rotationLimitFromDegrees(c.degrees), c.units) << c.degrees;
}

TEST_F(Verifying, RigidVerificationOfRecordsAndItsOutputs) {
  const std::vector<uint8_t> b2 = morvextest::annexB2();
  const std::vector<uint8_t> turned = quarterTurnedAnnex();
  int score = -1, tx = 0, ty = 0, rot = -1, pairs = 0;
  uint8_t pi[256], gi[256], pc[256];
  // The 90-degree limit is 64 units, exactly the turn of the gallery, so this also shows that the
  // limit itself is allowed.
  ASSERT_EQ(verifyMatchEx_internal(b2.data(), b2.size(), 0, turned.data(), turned.size(), 0, 90, &score, &tx, &ty, &rot,
                                   &pairs, pi, gi, pc),
            0);
  // The outputs restate the mapping from probe to gallery: 64 units of turn, then a shift of 300
  // in x and 50 in y.
  EXPECT_EQ(rot, 64);
  EXPECT_EQ(tx, 300);
  EXPECT_EQ(ty, 50);
  EXPECT_GT(pairs, 10);
  rot = -1;
  // A limit of 1 degree becomes 0 units, so the true turn of 64 is out of reach. The rotation
  // found stays within 2 units of none, where 254 stands for -2. The pair outputs are optional and
  // may be null.
  ASSERT_EQ(verifyMatchEx_internal(b2.data(), b2.size(), 0, turned.data(), turned.size(), 0, 1, &score, &tx, &ty, &rot,
                                   nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_TRUE(rot == 254 || rot == 0 || rot == 2) << rot;

  // Type 2 without a vendor block: itself above its other view, and the same raw score >> 3
  // through the Morvex_ form.
  int self = -1, other = -1;
  ASSERT_EQ(ANSI_VerifyMatchEx(b2.data(), b2.size(), 0, b2.data(), b2.size(), 0, 180, &self), 0);
  ASSERT_EQ(ANSI_VerifyMatchEx(b2.data(), b2.size(), 0, b2.data(), b2.size(), 1, 180, &other), 0);
  EXPECT_GT(self, other);
  int first = -1;
  ASSERT_EQ(ANSI_VerifyMatch(b2.data(), b2.size(), b2.data(), b2.size(), 180, &first), 0);
  EXPECT_EQ(first, self);
  int shifted = -1;
  ASSERT_EQ(Morvex_VerifyANSIMatch(b2.data(), b2.size(), b2.data(), b2.size(), 180, &shifted), 0);
  EXPECT_EQ(shifted, std::min(self >> 3, 100000));
}

TEST_F(Verifying, AnsiVerificationCodes) {
  const std::vector<uint8_t> b2 = morvextest::annexB2();
  const std::vector<uint8_t> one = quarterTurnedAnnex();
  const std::vector<uint8_t> empty = withoutViews();
  std::vector<uint8_t> unknown = b2;
  unknown[0] = 'X';
  struct Case {
    const std::vector<uint8_t>* probe;
    int probeView;
    const std::vector<uint8_t>* gallery;
    int galleryView;
    int code;
    int score;  // -7: untouched
  } cases[] = {
      {&b2, 0, &one, 1, 1101, 0},     // view 1 of a one-view record
      {&b2, -1, &one, 0, 1101, -7},   // negative index
      {&b2, 0, &one, -1, 1101, -7},
      {&unknown, 0, &b2, 0, 1135, -7},
      {&b2, 0, &unknown, 0, 1135, -7},
      {&empty, 0, &b2, 0, 1138, 0},
      {&b2, 0, &empty, 0, 1138, 0},
  };
  for (const Case& c : cases) {
    int score = -7;
    EXPECT_EQ(ANSI_VerifyMatchEx(c.probe->data(), c.probe->size(), c.probeView, c.gallery->data(), c.gallery->size(),
                                 c.galleryView, 180, &score),
              c.code)
        << c.probeView << " " << c.galleryView << " " << c.code;
    EXPECT_EQ(score, c.score) << c.code;
  }
  // One score runs through the remaining calls; it must still be -7 at the end, so none of these
  // refusals may write it.
  int score = -7;
  EXPECT_EQ(ANSI_VerifyMatch(nullptr, 0, b2.data(), b2.size(), 180, &score), 1121);
  EXPECT_EQ(ANSI_VerifyMatch(b2.data(), b2.size(), b2.data(), b2.size(), 180, nullptr), 1121);
  // A record longer than the bytes given does not read.
  EXPECT_EQ(ANSI_VerifyMatch(b2.data(), b2.size() - 1, b2.data(), b2.size(), 180, &score), 1135);
  // Has to come after the other checks, since it ends the initialised state and the same valid
  // records then give 1116.
  Morvex_Terminate();
  EXPECT_EQ(ANSI_VerifyMatch(b2.data(), b2.size(), b2.data(), b2.size(), 180, &score), 1116);
  EXPECT_EQ(score, -7);
}

TEST_F(Verifying, MorvexAnsiVerificationCodes) {
  const std::vector<uint8_t> b2 = morvextest::annexB2();
  const std::vector<uint8_t> empty = withoutViews();
  std::vector<uint8_t> unknown = b2;
  unknown[1] = 'X';
  int score = -7;
  // This family has its own codes: 5 and 6 for a null probe and a null score, 11 for a negative
  // index, 15 for an unreadable record, 10 once terminated.
  EXPECT_EQ(Morvex_VerifyANSIMatchEx(nullptr, 0, 0, b2.data(), b2.size(), 0, 180, &score), 5);
  EXPECT_EQ(Morvex_VerifyANSIMatchEx(b2.data(), b2.size(), 0, b2.data(), b2.size(), 0, 180, nullptr), 6);
  EXPECT_EQ(Morvex_VerifyANSIMatchEx(b2.data(), b2.size(), -1, b2.data(), b2.size(), 0, 180, &score), 11);
  EXPECT_EQ(Morvex_VerifyANSIMatchEx(unknown.data(), unknown.size(), 0, b2.data(), b2.size(), 0, 180, &score), 15);
  EXPECT_EQ(score, -7);
  // Where the ANSI_ form answers 1138, this one reports success with a score of 0.
  EXPECT_EQ(Morvex_VerifyANSIMatchEx(empty.data(), empty.size(), 0, b2.data(), b2.size(), 0, 180, &score), 0);
  EXPECT_EQ(score, 0);
  // Put back to -7 because the last call left 0, which would hide whether the next one writes the
  // score. It does: index 2 is past the two views, giving 15 and 0.
  score = -7;
  EXPECT_EQ(Morvex_VerifyANSIMatchEx(b2.data(), b2.size(), 0, b2.data(), b2.size(), 2, 180, &score), 15);
  EXPECT_EQ(score, 0);
  Morvex_Terminate();
  EXPECT_EQ(Morvex_VerifyANSIMatch(b2.data(), b2.size(), b2.data(), b2.size(), 180, &score), 10);
}

TEST_F(Verifying, TemplateVerificationCodesAndTheCallersBytes) {
  std::vector<uint8_t> a = generated(43);
  std::vector<uint8_t> b = generated(44);
  const std::vector<uint8_t> keep = b;
  morvex_data pa = morvextest::handle(a), pb = morvextest::handle(b), none{0, nullptr};
  int self = -1, other = -1;
  ASSERT_EQ(Morvex_VerifyMatch(&pa, &pa, 180, 0, &self, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(Morvex_VerifyMatch(&pa, &pb, 180, 0, &other, nullptr, nullptr, nullptr), 0);
  EXPECT_GT(self, other);
  EXPECT_EQ(b, keep);
  int again = -1;
  ASSERT_EQ(Morvex_VerifyMatch_searchTemplates(&pa, &pa, 180, 0, &again, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(again, self);

  // A gallery of another kind is read as the probe's from a copy: the caller's bytes stay.
  std::vector<uint8_t> relabelled = a;
  // Only the third byte changes; the content stays that of the probe, so the score has to equal
  // the self score.
  relabelled[2] = '0';
  morvex_data pr = morvextest::handle(relabelled);
  int score = -1;
  ASSERT_EQ(Morvex_VerifyMatch(&pa, &pr, 180, 0, &score, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(score, self);
  EXPECT_EQ(relabelled[2], '0');

  std::vector<uint8_t> kind0 = a;
  kind0[0] = 'M';
  std::vector<uint8_t> foreign = a;
  foreign[2] = '2';
  morvex_data p0 = morvextest::handle(kind0), pf = morvextest::handle(foreign);
  score = -7;
  EXPECT_EQ(Morvex_VerifyMatch(&none, &pa, 180, 0, &score, nullptr, nullptr, nullptr), 3841);
  EXPECT_EQ(Morvex_VerifyMatch(&pa, &none, 180, 0, &score, nullptr, nullptr, nullptr), 3841);
  EXPECT_EQ(Morvex_VerifyMatch(&pf, &pa, 180, 0, &score, nullptr, nullptr, nullptr), 15);
  EXPECT_EQ(Morvex_VerifyMatch(&p0, &pa, 180, 0, &score, nullptr, nullptr, nullptr), 15);  // kind 0 never reads
  EXPECT_EQ(score, -7);
  EXPECT_EQ(a[0], 'Q');  // the gallery was not relabelled in place

  score = -7;
  EXPECT_EQ(Morvex_InternalVerifyMatch(&pa, &pa, 180, 0, &score, 1, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(score, self);
  score = -7;
  // The argument after the score pointer decides here: 1 gave the self score, 0 gives 15.
  EXPECT_EQ(Morvex_InternalVerifyMatch(&pa, &pa, 180, 0, &score, 0, nullptr, nullptr, nullptr), 15);
  EXPECT_EQ(score, 0);  // set to 0 first
  Morvex_Terminate();
  // The two calls after termination return before the score is set to 0, so -7 survives.
  score = -7;
  EXPECT_EQ(Morvex_InternalVerifyMatch(&pa, &pa, 180, 0, &score, 1, nullptr, nullptr, nullptr), 10);
  EXPECT_EQ(Morvex_VerifyMatch(&pa, &pa, 180, 0, &score, nullptr, nullptr, nullptr), 10);
  EXPECT_EQ(score, -7);
}

TEST_F(Verifying, TruncatedTemplatesAreRefused) {
  std::vector<uint8_t> a = generated(45, 30, 20);
  morvex_data whole = morvextest::handle(a);
  for (size_t n = 1; n < a.size(); ++n) {
    // Each cut is copied to its own buffer of n bytes, so a read past the end cannot quietly land
    // on the rest of the template.
    std::vector<uint8_t> cut(a.begin(), a.begin() + static_cast<long>(n));
    morvex_data part = morvextest::handle(cut);
    for (int order = 0; order < 2; ++order) {
      int score = -7;
      const int code = order ? Morvex_VerifyMatch(&whole, &part, 180, 0, &score, nullptr, nullptr, nullptr)
                             : Morvex_VerifyMatch(&part, &whole, 180, 0, &score, nullptr, nullptr, nullptr);
      // A cut may still read as a shorter template; then the call succeeds, and the score must lie
      // from 0 to 1001.
      EXPECT_TRUE(code == 15 || (code == 0 && score >= 0 && score <= 1001)) << n << " " << code;
    }
  }
}

TEST_F(Verifying, ParallelVerificationsScoreAsOne) {
  std::vector<uint8_t> a = generated(46), b = generated(47);
  const std::vector<uint8_t> b2 = morvextest::annexB2();
  morvex_data pa = morvextest::handle(a), pb = morvextest::handle(b);
  int elastic = -1, rigid = -1;
  ASSERT_EQ(Morvex_VerifyMatch(&pa, &pb, 180, 0, &elastic, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(ANSI_VerifyMatchEx(b2.data(), b2.size(), 0, b2.data(), b2.size(), 1, 180, &rigid), 0);
  // Each thread writes only its own slot of vectors sized beforehand, so no lock is needed for the
  // results; the handles are shared by the threads.
  std::vector<int> elasticScores(4, -1), rigidScores(4, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        Morvex_VerifyMatch(&pa, &pb, 180, 0, &elasticScores[static_cast<size_t>(t)], nullptr, nullptr, nullptr);
        ANSI_VerifyMatchEx(b2.data(), b2.size(), 0, b2.data(), b2.size(), 1, 180, &rigidScores[static_cast<size_t>(t)]);
      }
    });
  // The threads hold references to the locals, so they have to finish before the slots are
  // compared or the vectors go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(elasticScores, std::vector<int>(4, elastic));
  EXPECT_EQ(rigidScores, std::vector<int>(4, rigid));
}

}  // namespace

}  // namespace READER_UNITY_ID
