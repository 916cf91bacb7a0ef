#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/matcher/GrayImage.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/RecordSearch.h"
#include "engine/matcher/RecordVerification.h"
#include "engine/matcher/TemplateCreation.h"
#include "engine/matcher/UserRecord.h"
#include "engine/tests/matcher/matcher_test_support.h"
#include "morvex_test_support.h"
#include "template_test_support.h"

namespace READER_UNITY_ID {

std::unique_ptr<IntArray> arrayOf(std::initializer_list<int> values) {
  std::unique_ptr<IntArray> a(new IntArray(4));
  for (int v : values) a->add(v);
  return a;
}

// A type-1 record of one generated view per (position, seed).
std::vector<uint8_t> recordBytes(const std::vector<std::pair<int, uint32_t>>& views) {
  UserRecord r;
  for (const auto& v : views) {
    templatetest::Spec spec;
    spec.minutiae = 30;
    spec.ridges = 12;
    spec.seed = v.second;
    Minutiae* m = templatetest::makeTemplate(spec).release();
    m->setFingerQuality(60);
    FingerView* f = new FingerView(m, static_cast<uint8_t>(v.first), 0, 60, true);
    if (r.addFingerView(f) < 0) delete f;
  }
  const int size = r.getSize(1);
  std::vector<uint8_t> out(static_cast<size_t>(size > 0 ? size : 0));
  EXPECT_EQ(r.save(1, out.data(), out.size()), size);
  return out;
}

std::unique_ptr<UserRecord> loadedProbe(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<UserRecord> r(UserRecord::load(bytes.data(), bytes.size()));
  EXPECT_TRUE(r);
  for (int i = 0; r && i < r->getFingerViewCount(); ++i) {
    EXPECT_EQ(r->getFingerView(i)->getMinutiae()->precalculateInfo(54), 0);
  }
  return r;
}

struct Outcome {
  int code;
  int score;
  std::vector<int> details;
};

Outcome verify(UserRecord* probe, const std::vector<uint8_t>& gallery, std::vector<int32_t> indexes, int matchesPerFinger,
           int minFingers = 0, int threshold = 0, size_t size = 0) {
  Morvex_RECORD_SEARCH_POLICY policy{static_cast<int32_t>(indexes.size()), indexes.data(), 1, 0, matchesPerFinger};
  IntArray details(32);
  Outcome run{0, -1, {}};
  run.code = verifyRecord(nullptr, 0, probe, gallery.data(), size ? size : gallery.size(), policy, 42, 0, &run.score,
                          &details, minFingers, threshold);
  for (int i = 0; i < details.getSize(); ++i) run.details.push_back(details.get(i));
  return run;
}

TEST(RecordVerification, CombiningFingerScores) {
  struct Case {
    std::vector<int> scores;
    int n;
    int combined;
  };
  const Case cases[] = {
      {{80, 50}, 2, 120}, {{80, 50}, 6, 88}, {{80, 50}, 7, 77}, {{80, 50}, 11, 44},
      {{70}, 9, 70},      {{}, 3, 0},        {{20, 5}, 11, -56}, {{50, 80, 5}, 1, 120},
  };
  for (const Case& c : cases) {
    IntArray a(4);
    for (int s : c.scores) a.add(s);
    EXPECT_EQ(combineFingerScores(a, c.n), c.combined) << c.n;
  }
  EXPECT_EQ(finishRecordScore(*arrayOf({20, 5}), 11, 0, 0, 0), 0);  // clamped at 0
  EXPECT_EQ(finishRecordScore(*arrayOf({80, 30}), 2, 1, 40, 2), 0);
  EXPECT_EQ(finishRecordScore(*arrayOf({80, 30}), 2, 1, 40, 1), 100 + 65536);
  EXPECT_EQ(finishRecordScore(*arrayOf({80, 30}), 2, 2, 0, 2), 100);  // threshold 0: bits 16 up stay 0
  EXPECT_EQ(finishRecordScore(*arrayOf({70000}), 1, 0, 0, 0), 65535);
  EXPECT_EQ(combineViewScores(*arrayOf({})), 0);
  EXPECT_EQ(combineViewScores(*arrayOf({3, 90, 7})), 90);
  const int positions[] = {1, 1, 2, 0, 11, 11};
  EXPECT_EQ(countFingers(positions, 6), 5);  // two distinct fingers and three loose views
}

TEST(RecordVerification, PairsViewsFingerByFinger) {
  const std::vector<uint8_t> probeBytes = recordBytes({{1, 38}, {1, 39}, {2, 40}});
  const std::vector<uint8_t> gallery = recordBytes({{1, 38}, {1, 39}, {2, 40}});
  auto probe = loadedProbe(probeBytes);
  ASSERT_TRUE(probe);
  const Outcome all = verify(probe.get(), gallery, {0, 1, 2}, 0);
  ASSERT_EQ(all.code, 0);
  // Five pairings: finger 1's views with both gallery views of finger 1, finger 2 with its own.
  ASSERT_EQ(all.details.size(), 15u);
  const int pairs[5][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 2}};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(all.details[3 * k], pairs[k][0]) << k;
    EXPECT_EQ(all.details[3 * k + 1], pairs[k][1]) << k;
  }
  // Two finger scores (the best of finger 1's four, finger 2's) at n = 2.
  const int finger1 = std::max({all.details[2], all.details[5], all.details[8], all.details[11]});
  EXPECT_EQ(all.score, std::min(65535, finger1 + std::max(all.details[14] - 10, 0)));
  EXPECT_GT(all.details[2], all.details[5]);  // a view scores its own copy above another finger

  // One match per finger: each probe view with the first view of each gallery group only.
  const Outcome one = verify(probe.get(), gallery, {0, 1, 2}, 1);
  ASSERT_EQ(one.details.size(), 9u);
  const int firsts[3][2] = {{0, 0}, {1, 0}, {2, 2}};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(one.details[3 * k], firsts[k][0]);
    EXPECT_EQ(one.details[3 * k + 1], firsts[k][1]);
  }

  // A gallery whose views run past the given length is refused before any view is read.
  EXPECT_EQ(verify(probe.get(), gallery, {0, 1, 2}, 0, 0, 0, gallery.size() - 10).code, 15);
  EXPECT_EQ(verify(probe.get(), gallery, {0, 3}, 0).code, 11);
}

TEST(RecordVerification, WorkerLimitAndFailedStart) {
  const std::vector<uint8_t> probeBytes = recordBytes({{1, 38}, {1, 39}, {2, 40}});
  const std::vector<uint8_t> gallery = recordBytes({{1, 38}, {1, 39}, {2, 40}});
  auto probe = loadedProbe(probeBytes);
  ASSERT_TRUE(probe);
  setRecordVerificationThreadLimitForTesting(8);
  const Outcome wide = verify(probe.get(), gallery, {0, 1, 2}, 0);
  setRecordVerificationThreadLimitForTesting(2);
  recordVerificationMaxRunningForTesting(true);
  const Outcome narrow = verify(probe.get(), gallery, {0, 1, 2}, 0);
  EXPECT_LE(recordVerificationMaxRunningForTesting(true), 2);
  EXPECT_EQ(narrow.code, 0);
  EXPECT_EQ(narrow.score, wide.score);
  EXPECT_EQ(narrow.details, wide.details);
  // The third start fails: the started ones are joined and the call answers 2.
  setRecordVerificationFailingStartForTesting(3);
  const Outcome failed = verify(probe.get(), gallery, {0, 1, 2}, 0);
  EXPECT_EQ(failed.code, 2);
  EXPECT_EQ(failed.score, -1);
  setRecordVerificationFailingStartForTesting(0);
  setRecordVerificationThreadLimitForTesting(0);
}

TEST(RecordVerification, MatchRecordChecksAndDetails) {
  const std::vector<uint8_t> probe = recordBytes({{1, 38}, {2, 40}});
  const std::vector<uint8_t> gallery = recordBytes({{1, 38}, {2, 40}});
  int32_t indexes[2] = {0, 1};
  int32_t outside[2] = {0, 2};
  struct Case {
    Morvex_RECORD_SEARCH_POLICY policy;
    bool badMagic;
    int code;
  };
  const Case cases[] = {
      {{2, indexes, 0, 0, 0}, false, 11},  // mode 0
      {{0, indexes, 1, 0, 0}, false, 11},  // no views
      {{2, indexes, 1, 0, 0}, true, 15},   // not a proprietary record
      {{2, outside, 1, 0, 0}, false, 11},  // index past the views
      {{2, indexes, 1, 0, 0}, false, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> g = gallery;
    if (c.badMagic) g[0] = 'X';
    int score = -1;
    EXPECT_EQ(Morvex_MatchRecord(probe.data(), static_cast<uint32_t>(probe.size()), g.data(),
                                 static_cast<uint32_t>(g.size()), 60, 0, &c.policy, &score),
              c.code);
  }
  // Ex hands out the triples in an array the caller deletes; the score equals the plain one.
  Morvex_RECORD_SEARCH_POLICY policy{2, indexes, 1, 0, 0};
  int plain = -1;
  ASSERT_EQ(Morvex_MatchRecord(probe.data(), static_cast<uint32_t>(probe.size()), gallery.data(),
                               static_cast<uint32_t>(gallery.size()), 60, 0, &policy, &plain),
            0);
  int score = -1;
  int* details = nullptr;
  int count = -1;
  ASSERT_EQ(Morvex_MatchRecordEx(probe.data(), static_cast<uint32_t>(probe.size()), gallery.data(),
                                 static_cast<uint32_t>(gallery.size()), 60, 0, &policy, &score, &details, &count,
                                 nullptr),
            0);
  EXPECT_EQ(score, plain);
  ASSERT_EQ(count, 6);
  EXPECT_EQ(details[0], 0);
  EXPECT_EQ(details[1], 0);
  EXPECT_EQ(details[3], 1);
  EXPECT_EQ(details[4], 1);
  EXPECT_GT(plain, 0);
  delete[] details;
  // A probe whose stated length runs past the bytes given is refused.
  EXPECT_EQ(Morvex_MatchRecord(probe.data(), static_cast<uint32_t>(probe.size() - 8), gallery.data(),
                               static_cast<uint32_t>(gallery.size()), 60, 0, &policy, &plain),
            15);
}

// A type-1 record of the real prints given, view i at finger position i + 1.
std::vector<uint8_t> printRecord(const std::vector<std::string>& names) {
  std::vector<std::vector<uint8_t>> templates;
  for (const std::string& name : names) {
    std::unique_ptr<GrayImage> g(GrayImage::loadTiff(matchertest::fpdataPath(name).c_str()));
    EXPECT_TRUE(g) << name;
    if (!g) return {};
    std::vector<uint8_t> pixels = matchertest::pixelsOf(*g);
    const morvex_fingerprint_image image{static_cast<uint32_t>(g->getWidth()), static_cast<uint32_t>(g->getHeight()),
                                         pixels.data()};
    morvex_data out{0, nullptr};
    EXPECT_EQ(Morvex_CreateSearchTemplate(&image, &out, 0, 500), 0) << name;
    templates.emplace_back(out.data, out.data + out.length);
    Morvex_FreeData(&out);
  }
  return morvextest::userRecord(std::move(templates));
}

class RecordRotationLimits : public morvextest::Initialised {};

// Record match and record search turn a caller's limit into steps alike, for every int: a
// limit of 67,108,864 degrees or more once overflowed in the match alone, scoring a record
// against itself 0 (or, wrapped round, as at 180).
TEST_F(RecordRotationLimits, MatchAgreesWithSearchOnEveryLimit) {
  const std::vector<uint8_t> record = printRecord({"101_1.tif", "102_1.tif"});
  ASSERT_FALSE(record.empty());
  int32_t views[2] = {0, 1};
  const Morvex_RECORD_SEARCH_POLICY policy{2, views, 1, 0, 0};
  const uint8_t* gallery[1] = {record.data()};
  const uint32_t lengths[1] = {static_cast<uint32_t>(record.size())};
  const auto match = [&](int limit) {
    int score = -1;
    EXPECT_EQ(Morvex_MatchRecord(record.data(), lengths[0], record.data(), lengths[0], limit, 0, &policy, &score), 0)
        << limit;
    return score;
  };
  const auto search = [&](int limit) {
    int index = -1, score = -1;
    EXPECT_EQ(Morvex_SearchRecord(5, record.data(), lengths[0], gallery, lengths, nullptr, 1, limit, 0, policy, 1,
                                  &index, &score, 0, 0, nullptr),
              0)
        << limit;
    return score;
  };
  const int whole = match(180);
  ASSERT_GT(whole, 0);
  // A record against itself needs no rotation: every limit that allows none scores the same.
  for (const int limit : {0, 1, -1, 60, 180, 360, 67108863, 67108864, 100000000, INT_MAX}) {
    EXPECT_EQ(match(limit), whole) << limit;
    EXPECT_EQ(search(limit), whole) << limit;
  }
  // From -2 degrees on down the limit is negative steps, which not even no rotation meets.
  for (const int limit : {-2, -60, -67108864, INT_MIN}) {
    EXPECT_EQ(match(limit), 0) << limit;
    EXPECT_EQ(search(limit), 0) << limit;
  }
}

}  // namespace READER_UNITY_ID
