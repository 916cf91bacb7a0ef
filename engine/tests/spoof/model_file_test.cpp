// Spoof model files, the stump evaluators, the score transform and the three-model median.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/imgmath/QFXHeap.h"
#include "engine/spoof/QFXESpoofPredictINT16.h"
#include "engine/tests/spoof/spoof_test_support.h"

namespace READER_UNITY_ID {

using namespace spooftest;

namespace {

// Comparisons with it are false, which decides the branch a stump takes and where the score lookup
// ends.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<unsigned char> Committed(const std::string& name) {
  return ReadBytes(SourceDir() + "/tools/gen/out/SPM/" + name);
}

// A small valid file: two rows over features 1 and 2, a table of three pairs.
ModelWriter Small() {
  // A row is four floats, 16 bytes: the feature number counted from 1, the threshold, the value
  // below it and the value at or above it. Here the model of a section takes 32 bytes and its
  // table 3 pairs x 8 = 24.
  return ModelWriter::Uniform({{1, 0.5f, -1.0f, 1.0f}, {2, 0.0f, 0.25f, 0.5f}}, {-10, 0, 10}, {100, 200, 300});
}

TEST(SpoofModelFile, CommittedFilesPassBothReaders) {
  for (const char* name : {"eSPM_1.bin", "eMSPM.bin"}) {
    const std::vector<unsigned char> f = Committed(name);
    ASSERT_FALSE(f.empty()) << name;
    // Both readers get both files, although each file belongs to one pipeline, so the shared
    // format is held to by the two alike.
    SpoofModelSet tellis, sa;
    ASSERT_EQ(ReadTellisSpoofModel(f.data(), f.size(), tellis), 0u) << name;
    ASSERT_EQ(ReadQuenbySASpoofModel(f.data(), f.size(), sa), 0u) << name;
    for (SpoofModelSet* s : {&tellis, &sa}) {
      EXPECT_EQ(s->version, 9u);
      EXPECT_EQ(s->modelLength, 32000u);
      EXPECT_EQ(s->tableLength, 2048u);
      // Section k's model and table lie at k x (28 + M + T) + 28 (+ M).
      for (uint64_t k = 0; k < 3; ++k) {
        // A section takes 34076 bytes, so for k = 2 it starts at 68152, its model at 68180 and its
        // table at 100180. The model is 2000 rows of 16 bytes, the table 256 pairs of 8.
        const uint64_t at = k * (28 + 32000 + 2048);
        EXPECT_EQ(std::memcmp(s->models + k * 32000, f.data() + at + 28, 32000), 0);
        EXPECT_EQ(std::memcmp(s->tables + k * 2048, f.data() + at + 28 + 32000, 2048), 0);
      }
    }
  }
  // The stored CRCs are those of Python's zlib.crc32.
  const std::string script =
      "import struct, sys, zlib\n"
      "for name in sys.argv[1:]:\n"
      "    d = open(name, 'rb').read()\n"
      "    off = 0\n"
      "    for k in range(3):\n"
      "        w = struct.unpack_from('<7I', d, off)\n"
      "        assert w[3] == zlib.crc32(d[off + 28:off + 28 + w[4] + w[5]])\n"
      "        off += 28 + w[4] + w[5]\n";
  const std::string dir = SourceDir() + "/tools/gen/out/SPM/";
  // A failed assert ends Python with a non-zero status, which the comparison with 0 turns into a
  // test failure. The checksum covers the model and table bytes but not the 28-byte header. The
  // script keeps to single quotes inside because the shell command wraps it in double ones.
  EXPECT_EQ(RunCommand("'" + PythonPath() + "' -c \"" + script + "\" '" + dir + "eSPM_1.bin' '" + dir + "eMSPM.bin'"),
            0);
}

TEST(SpoofModelFile, SizeAndShortTablesAreRefusedByBoth) {
  const std::vector<unsigned char> f = Committed("eSPM_1.bin");
  ASSERT_EQ(f.size(), 3u * (28 + 32000 + 2048));
  SpoofModelSet s;
  // One byte short must be refused, so the readers have to hold the size against all three
  // sections, not just the first.
  EXPECT_EQ(ReadTellisSpoofModel(f.data(), f.size() - 1, s), 3u);
  EXPECT_EQ(ReadQuenbySASpoofModel(f.data(), f.size() - 1, s), 3u);
  // 27 bytes is one less than a header, so the length words cannot even be read.
  EXPECT_EQ(ReadTellisSpoofModel(f.data(), 27, s), 3u);
  EXPECT_EQ(ReadQuenbySASpoofModel(nullptr, 0, s), 3u);
  // A header whose lengths ask for more than the 32-bit range still fails the size check.
  ModelWriter huge = Small();
  // In 32 bits the sum would wrap: 28 + 0xFFFFFFF0 is 12, and with the 24 table bytes 36, which
  // would seem to fit the file. The sum has to be made in a wider type.
  huge.sections[0].modelLength = 0xFFFFFFF0;
  const std::vector<unsigned char> h = huge.Bytes();
  EXPECT_EQ(ReadTellisSpoofModel(h.data(), h.size(), s), 3u);
  // A table of one pair, 8 bytes, has no step to look up. The three pairs of the small file are
  // accepted below.
  ModelWriter onePair = ModelWriter::Uniform({{1, 0, 0, 1}}, {0}, {5});
  const std::vector<unsigned char> o = onePair.Bytes();
  EXPECT_EQ(ReadTellisSpoofModel(o.data(), o.size(), s), 3u);
  EXPECT_EQ(ReadQuenbySASpoofModel(o.data(), o.size(), s), 3u);
  const std::vector<unsigned char> ok = Small().Bytes();
  EXPECT_EQ(ReadTellisSpoofModel(ok.data(), ok.size(), s), 0u);
  EXPECT_EQ(ReadQuenbySASpoofModel(ok.data(), ok.size(), s), 0u);
  EXPECT_EQ(s.tableLength, 24u);
}

TEST(SpoofModelFile, TellisLooksAtTheFirstHeaderOnly) {
  // Each case spoils one word of one section and gives the result expected from each reader. The
  // Tellis column turns to 3 only for section 0, the SA column is 3 throughout.
  struct Case {
    const char* name;
    unsigned section;
    bool badKind, badCrc;
    uint32_t tellis, sa;
  } cases[] = {
      {"second kind word", 1, true, false, 0, 3},
      {"second CRC", 1, false, true, 0, 3},
      {"third CRC", 2, false, true, 0, 3},
      {"first CRC", 0, false, true, 3, 3},
      {"first kind word", 0, true, false, 3, 3},
  };
  for (const Case& c : cases) {
    ModelWriter w = Small();
    // The checksum does not cover the header, so it stays valid with the changed kind word and the
    // refusal must come from the kind itself.
    if (c.badKind) w.sections[c.section].kind = 0x00C0FFEF;
    w.sections[c.section].spoilCrc = c.badCrc;
    const std::vector<unsigned char> f = w.Bytes();
    SpoofModelSet s;
    EXPECT_EQ(ReadTellisSpoofModel(f.data(), f.size(), s), c.tellis) << c.name;
    EXPECT_EQ(ReadQuenbySASpoofModel(f.data(), f.size(), s), c.sa) << c.name;
  }
}

TEST(SpoofModelFile, SaHeaderRulesRefuseBeforeAllocating) {
  for (unsigned section = 0; section < 3; ++section) {
    ModelWriter version = Small(), table = Small(), unequal = Small();
    // The committed files carry version 9. Spoiling one section at a time shows that the SA reader
    // checks the version in all three.
    version.sections[section].version = 8;
    // 20481 table bytes: a limit past 20480 (the bytes that follow are made to fit).
    table.sections[section].thresholds.assign(1280, 0.0f);
    table.sections[section].values.assign(1280, 0.0f);
    table.sections[section].tableLength = 20481;
    // An extra row makes this section's model 48 bytes against 32 in the others, while models are
    // handed on with a single length for all three.
    unequal.sections[section].rows.push_back({1, 0, 0, 0});
    for (ModelWriter* w : {&version, &table, &unequal}) {
      std::vector<unsigned char> f = w->Bytes();
      f.resize(f.size() + 64, 0);
      SpoofModelSet s;
      // An allocation would fail at once: a refusal with 3 comes before it.
      QFX::testing::FailAllocationAfter(0);
      EXPECT_EQ(ReadQuenbySASpoofModel(f.data(), f.size(), s), 3u) << section;
      // Allocation is allowed again right after the call, before the next writer needs memory for
      // its bytes.
      QFX::testing::FailAllocationAfter(-1);
    }
  }
  // A good file with the first allocation refused reports 1.
  const std::vector<unsigned char> f = Small().Bytes();
  SpoofModelSet s;
  QFX::testing::FailAllocationAfter(0);
  EXPECT_EQ(ReadQuenbySASpoofModel(f.data(), f.size(), s), 1u);
  QFX::testing::FailAllocationAfter(-1);
  // After a refused allocation the set must not hold a pointer that looks usable.
  EXPECT_EQ(s.models, nullptr);
}

// ---- Evaluators ----

TEST(SpoofPredict, ThresholdTiesNaNAndShortModels) {
  std::vector<float> features(887, 0.0f);
  features[0] = 0.5f;  // equal to the threshold
  features[1] = kNaN;
  const std::vector<unsigned char> tie = RowBytes({{1, 0.5f, -1.0f, 4.0f}});
  const std::vector<unsigned char> nan = RowBytes({{2, 0.0f, -1.0f, 4.0f}});
  QFXESpoofPredictINT16 p;
  float out = 0;
  // A feature equal to its threshold takes the value at or above it, 4. Strictly below would give
  // -1.
  EXPECT_EQ(p._Predict(features.data(), 887, tie.data(), 16, &out), 0u);
  EXPECT_EQ(out, 4.0f);
  EXPECT_EQ(p._PredictWithRatios(features.data(), 887, tie.data(), 16, &out), 0u);
  EXPECT_EQ(out, 4.0f);
  // The row reads feature 2, the NaN. The test "at or above" is false for it, so the lower value
  // -1 is taken.
  EXPECT_EQ(p._Predict(features.data(), 887, nan.data(), 16, &out), 0u);
  EXPECT_EQ(out, -1.0f);
  EXPECT_EQ(p._PredictWithRatios(features.data(), 887, nan.data(), 16, &out), 0u);
  EXPECT_EQ(out, -1.0f);
  // Fewer than 16 bytes hold no whole row, so the sum is empty: success with 0. The preset 9 shows
  // that the output is really written.
  for (uint32_t len = 0; len < 16; ++len) {
    out = 9;
    EXPECT_EQ(p._Predict(features.data(), 887, tie.data(), len, &out), 0u);
    EXPECT_EQ(out, 0.0f);
    out = 9;
    EXPECT_EQ(p._PredictWithRatios(features.data(), 887, tie.data(), len, &out), 0u);
    EXPECT_EQ(out, 0.0f);
  }
}

TEST(SpoofPredict, PlainSentinels) {
  std::vector<float> features(887, 0.0f);
  // 887 is the highest valid feature number, as the numbers count from 1. The cases below step
  // outside with 0, 888 and -3.
  const std::vector<unsigned char> good = RowBytes({{887, 1, 2, 3}});
  struct Case {
    const float* f;
    uint32_t count;
    std::vector<unsigned char> model;
    // Each kind of refusal leaves its own number in the output next to result 3: 1 for null
    // features, 2 for a wrong count, 3 for a null model, 5 for a feature number out of range.
    float sentinel;
  } cases[] = {
      {nullptr, 887, good, 1.0f},
      {features.data(), 886, good, 2.0f},
      {features.data(), 887, {}, 3.0f},
      {features.data(), 887, RowBytes({{0, 0, 0, 0}}), 5.0f},
      {features.data(), 887, RowBytes({{888, 0, 0, 0}}), 5.0f},
      {features.data(), 887, RowBytes({{-3, 0, 0, 0}}), 5.0f},
  };
  QFXESpoofPredictINT16 p;
  for (const Case& c : cases) {
    float out = -7;
    // An empty vector is turned into an explicit null, because data() of an empty vector need not
    // be null.
    EXPECT_EQ(p._Predict(c.f, c.count, c.model.empty() ? nullptr : c.model.data(), 16, &out), 3u);
    EXPECT_EQ(out, c.sentinel);
  }
  EXPECT_EQ(p._Predict(features.data(), 887, good.data(), 16, nullptr), 3u);
  float three[3];
  const std::vector<unsigned char> models = RowBytes({{1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}});
  // The length is that of one model, so the three rows are three models of one row each. All three
  // outputs get the sentinel, so the first failure must not stop the other two.
  EXPECT_EQ(p.Predict(features.data(), 886, models.data(), 16, three), 3u);
  EXPECT_EQ(three[0], 2.0f);
  EXPECT_EQ(three[1], 2.0f);
  EXPECT_EQ(three[2], 2.0f);
  EXPECT_EQ(p.Predict(features.data(), 887, models.data(), 16, three), 0u);
  // Feature 1 is 0 and so is the threshold, so the third model gives its upper value 1.
  EXPECT_EQ(three[2], 1.0f);
}

TEST(SpoofPredict, RatioCodes) {
  const float features[2] = {6.0f, 3.0f};
  struct Case {
    // A ratio is packed into the float as hi * 65536 + lo, and the stump compares feature hi
    // divided by feature lo. Both count from 1. A float holds whole numbers exactly up to
    // 16777216, so these codes lose nothing.
    float index;
    uint32_t result;
    float out;
  } cases[] = {
      {65538.0f, 0, 2.0f},   // 1 * 65536 + 2: 6 / 3, at or above 1.5
      {131073.0f, 0, 0.5f},  // 2 / 1: 3 / 6, below 1.5
      {65536.0f, 3, 0.0f},   // lo 0
      {2.0f * 65536 + 3, 3, 0.0f},  // lo past the features
      {3.0f * 65536 + 1, 3, 0.0f},  // hi past the features
      {0.0f, 3, 0.0f},
  };
  QFXESpoofPredictINT16 p;
  for (const Case& c : cases) {
    const std::vector<unsigned char> m = RowBytes({{c.index, 1.5f, 0.5f, 2.0f}});
    float out = -9;
    EXPECT_EQ(p._PredictWithRatios(features, 2, m.data(), 16, &out), c.result) << c.index;
    // A refused code leaves 0 in the output, unlike the numbered sentinels of the plain evaluator.
    EXPECT_EQ(out, c.out) << c.index;
  }
  float three[3];
  const std::vector<unsigned char> bad = RowBytes({{65536.0f, 0, 0, 0}});
  std::vector<unsigned char> models = RowBytes({{1, 0, 0, 1}});
  models.insert(models.end(), bad.begin(), bad.end());
  models.insert(models.end(), bad.begin(), bad.end());
  // The first model is good and the other two are not, and the combined result is still 3.
  EXPECT_EQ(p.PredictWithRatios(features, 2, models.data(), 16, three), 3u);
  EXPECT_EQ(p._PredictWithRatios(nullptr, 2, models.data(), 16, three), 3u);
}

// ---- Transform and median ----

TEST(SpoofTransform, StepLookup) {
  // Values are floats in the table and lose their fraction on the way to a score, so 2.9 and -0.5
  // test the cut towards zero.
  const std::vector<unsigned char> table = TableBytes({-100, 0, 10, 20}, {2.9f, -0.5f, 7.0f, 9.0f});
  ScoreTransformINT16 t;
  ASSERT_EQ(t.SplitTables(table.data(), table.size(), 4), 0u);
  struct Case {
    float raw;
    int32_t score;
  } cases[] = {
      {-1000, 2}, {-50, 2},   // below T[1]: V[0], even above T[0]; 2.9 gives 2
      {0, 0},     {5, 0},     // -0.5 gives 0
      {10, 7},    {19.9f, 7}, {20, 9}, {1e30f, 9}, {kNaN, 9},
  };
  // The score is the value of the last threshold not above the raw number: 19.9 passes 10 but not
  // 20 and gives 7. A NaN is not below any threshold, so it ends at the last value, 9.
  for (const Case& c : cases) EXPECT_EQ(t.GetTransformedScore(c.raw), c.score) << c.raw;
  EXPECT_EQ(t.SplitTables(table.data(), table.size(), 1), 3u);
  // The count of one pair is refused before anything is replaced, so the four pairs from the first
  // call are still in use.
  EXPECT_EQ(t.count, 4);
  QFX::testing::FailAllocationAfter(0);
  EXPECT_EQ(t.SplitTables(table.data(), table.size(), 4), 1u);
  QFX::testing::FailAllocationAfter(-1);
  // A failed allocation, unlike a refused count, does lose the old table. The lookup then answers
  // -1 instead of reading a table that is gone.
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(t.GetTransformedScore(5), -1);
}

TEST(SpoofTransform, MedianOfThree) {
  struct Case {
    int32_t t0, t1, t2;
    unsigned s;
  } cases[] = {
      {5, 5, 5, 2}, {3, 3, 8, 0}, {8, 8, 3, 1}, {-1, 5, 7, 2}, {1, 2, 3, 1},
      {3, 2, 1, 1}, {2, 3, 1, 0}, {1, 3, 2, 2}, {2, 1, 3, 0}, {3, 1, 2, 2},
  };
  // The result is a position, not a score, which allows the raw value of the same model to be
  // reported beside it. Ties have fixed answers: three equal scores choose model 2.
  for (const Case& c : cases) EXPECT_EQ(SpoofMedianIndex(c.t0, c.t1, c.t2), c.s) << c.t0 << c.t1 << c.t2;
}

// ---- The combination over the committed files ----

struct Loaded {
  SpoofModelSet set;
  // Holds pointers into set and features of the same object, so the Loaded must stay alive while
  // data is in use.
  eSpoofData data;
  std::vector<float> features;
  Loaded(const std::string& name, uint32_t count) : features(count, 0.0f) {
    const std::vector<unsigned char> f = Committed(name);
    // Both files go through the SA reader, the stricter of the two, so the header rules hold for
    // all three sections.
    EXPECT_EQ(ReadQuenbySASpoofModel(f.data(), f.size(), set), 0u);
    data.features = features.data();
    data.featureCount = count;
    data.models = set.models;
    data.modelLength = set.modelLength;
    data.scoreTables = set.tables;
    data.tableLength = static_cast<int32_t>(set.tableLength);
  }
};

TEST(SpoofCombination, TellisFileOverZeroFeatures) {
  Loaded l("eSPM_1.bin", 887);
  QFXESpoofPredictINT16 p;
  float raw[3];
  ASSERT_EQ(p.Predict(l.features.data(), 887, l.set.models, l.set.modelLength, raw), 0u);
  // The sums are compared exactly. Float addition depends on its order, so adding up the rows in
  // another order could change the last digits and fail here.
  EXPECT_EQ(raw[0], -13.2640362f);
  EXPECT_EQ(raw[1], -40.1319962f);
  EXPECT_EQ(raw[2], -29.5249691f);
  ScoreTransformINT16 t;
  for (unsigned k = 0; k < 3; ++k) {
    // 2048 table bytes at 8 bytes a pair make 256.
    ASSERT_EQ(t.SplitTables(l.set.tables + k * l.set.tableLength, l.set.tableLength, 256), 0u);
    EXPECT_EQ(t.GetTransformedScore(raw[k]), 0);
  }
  ASSERT_EQ(PredictSpoofScore(&l.data, SpoofEvaluator::Plain), 0u);
  EXPECT_EQ(l.data.score, 0);
  // All three scores are 0, so the tie goes to model 2, and the raw score reported is raw[2].
  EXPECT_EQ(l.data.rawScore, -29.5249691f);
}

TEST(SpoofCombination, SaFileWithRatiosOverZeroFeatures) {
  Loaded l("eMSPM.bin", 855);
  QFXESpoofPredictINT16 p;
  float raw[3];
  ASSERT_EQ(p.PredictWithRatios(l.features.data(), 855, l.set.models, l.set.modelLength, raw), 0u);
  EXPECT_EQ(raw[0], 4.4970088f);
  EXPECT_EQ(raw[1], 35.8229294f);
  EXPECT_EQ(raw[2], -18.9129791f);
  const int32_t expected[3] = {670, 1000, 0};
  ScoreTransformINT16 t;
  for (unsigned k = 0; k < 3; ++k) {
    ASSERT_EQ(t.SplitTables(l.set.tables + k * l.set.tableLength, l.set.tableLength, 256), 0u);
    EXPECT_EQ(t.GetTransformedScore(raw[k]), expected[k]);
  }
  ASSERT_EQ(PredictSpoofScore(&l.data, SpoofEvaluator::Ratios), 0u);
  // Of 670, 1000 and 0 the middle one is 670, from model 0, so the raw score below is raw[0]. It
  // is chosen by the transformed scores, and the raw value only goes along.
  EXPECT_EQ(l.data.score, 670);
  EXPECT_EQ(l.data.rawScore, 4.4970088f);
}

TEST(SpoofCombination, FailuresLeaveNoScore) {
  Loaded l("eSPM_1.bin", 887);
  // A wrong feature count: three sentinels, result 3, score -1.
  l.data.featureCount = 886;
  // The preset 123 shows that a failure really resets the score to -1 and does not just leave it
  // alone.
  l.data.score = 123;
  EXPECT_EQ(PredictSpoofScore(&l.data, SpoofEvaluator::Plain), 3u);
  EXPECT_EQ(l.data.score, -1);
  // Each fault is put right before the next is set, so every result has a single cause.
  l.data.featureCount = 887;
  // The evaluation succeeds this time and the failure comes from the score table, with the same
  // code 3.
  l.data.tableLength = 8;  // one pair
  EXPECT_EQ(PredictSpoofScore(&l.data, SpoofEvaluator::Plain), 3u);
  EXPECT_EQ(l.data.score, -1);
  l.data.tableLength = 2048;
  QFX::testing::FailAllocationAfter(0);
  // Code 1 separates lack of memory from bad input, which gives 3.
  EXPECT_EQ(PredictSpoofScore(&l.data, SpoofEvaluator::Plain), 1u);
  QFX::testing::FailAllocationAfter(-1);
  EXPECT_EQ(l.data.score, -1);
  // No models: nothing evaluated, success, the preset score kept.
  eSpoofData none;
  EXPECT_EQ(PredictSpoofScore(&none, SpoofEvaluator::Ratios), 0u);
  EXPECT_EQ(none.score, -1);
  // Without a data object there is no score to reset, and the result code alone reports the
  // failure.
  EXPECT_EQ(PredictSpoofScore(nullptr, SpoofEvaluator::Plain), 3u);
}

}  // namespace

}  // namespace READER_UNITY_ID
