// The Quenby SA spoof pipeline over synthesised captures, with a formation double filling
// the composite records and cutting the partial masks: input checks, spoof off, the room
// check, the low-pass size check, the layout, workers and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/spoof/ProcMINT16Imp.h"
#include "engine/spoof/QFXColorTransformINT16.h"
#include "engine/spoof/QFXMakeYCgColorStatsINT16.h"
#include "engine/tests/spoof/capture_support.h"
#include "engine/tests/spoof/spoof_test_support.h"

namespace READER_UNITY_ID {

using namespace spooftest;

namespace {

constexpr unsigned kRawW = 528, kRawH = 416, kW = 280, kH = 352;

// Owns each buffer that d and s point into, so a copied QuenbyRun would still write to the first
// one's arrays. The fills 0xEE and -9 mark bytes and features nobody has written. Spoof stays off
// until a test sets spoofEnabled, and scoring needs WithModels as well.
struct QuenbyRun {
  Frames raw = SynthFrames(kRawW, kRawH, 2, 41, "106_2.tif");
  Frames proc = SynthFrames(kW, kH, 4, 42, "106_2.tif");
  std::vector<unsigned char> composite = std::vector<unsigned char>(kW * kH, 0xEE);
  std::vector<float> features = std::vector<float>(1000, -9.0f);
  float cal[2] = {6.0f, 10.0f};
  float cap[2] = {3.0f, 4.0f};
  SpoofModelSet models;
  ProcDataM d;
  eSpoofData s;
  FakeFormation f;

  QuenbyRun() {
    d.width = kRawW;
    d.height = kRawH;
    d.planeCount = 2;
    d.levelCount = 3;
    d.rawPlanes = raw.pixels.data();
    d.rawMask = raw.mask.data();
    d.procWidth = kW;
    d.procHeight = kH;
    d.stackPlaneCount = 4;
    d.imageStack = proc.pixels.data();
    d.procMask = proc.mask.data();
    d.compositeImage = composite.data();
    d.calibrationFactors = cal;
    d.captureFactors = cap;
    s.features = features.data();
    s.featureCount = 1000;
    f.procWidth = static_cast<int>(kW);
    f.procHeight = static_cast<int>(kH);
    f.images = 4;
  }
  // The second row's index packs 10 into the high half and 1 into the low one: 655361, which a
  // float holds exactly because it is below 2^24.
  void WithModels() {
    // A plain stump, a ratio of two colour statistics and a wavelet stump.
    const std::vector<Row> rows = {{1, 0.5f, -1, 1}, {static_cast<float>((10 << 16) | 1), 1, 0.5f, 2}, {700, 0, 1, 3}};
    // The table's values run from 100 to 600, which is where the score bounds in
    // RoomLayoutAndScore come from.
    const std::vector<unsigned char> file =
        ModelWriter::Uniform(rows, {-10, 0, 1, 2, 3, 4}, {100, 200, 300, 400, 500, 600}).Bytes();
    ASSERT_EQ(ReadQuenbySASpoofModel(file.data(), file.size(), models), 0u);
    s.models = models.models;
    s.modelLength = models.modelLength;
    s.scoreTables = models.tables;
    s.tableLength = static_cast<int32_t>(models.tableLength);
  }
  // The double has to be in place before Process and stay there until it returns; the scope covers
  // the whole function. Destroy drops the interface each time, so the next run asks for it anew.
  uint32_t Run() {
    FormationScope scope(&f);
    IProcMINT16* p = IProcMINT16::GetInterface();
    const uint32_t r = p->Process(&d, &s);
    IProcMINT16::Destroy();
    return r;
  }
};

// A NaN compares unequal to -9, so writing one counts as a change too.
bool Untouched(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == -9.0f; });
}

// The calibration lives in static members and outlasts a test, hence the release in TearDown. Init
// reports success with 1, while Process reports it with 0.
struct QuenbyPipeline : ::testing::Test {
  void SetUp() override {
    const unsigned char white[6] = {150, 180, 160, 140, 170, 150};
    const float gains[2] = {1.5f, 2.0f};
    MCalData cal{white, 6, 2, gains};
    ASSERT_EQ(IProcMINT16::Init(&cal), 1u);
    ASSERT_EQ(QFXColorTransformINT16::m_nCalFeats, 6u);
  }
  void TearDown() override { QFXColorTransformINT16::ReleaseMem(); }
};

TEST_F(QuenbyPipeline, InputChecksAndSpoofOff) {
  struct Case {
    const char* what;
    void (*spoil)(ProcDataM&);
  } cases[] = {
      {"0 planes", [](ProcDataM& d) { d.planeCount = 0; }},
      {"12 planes", [](ProcDataM& d) { d.planeCount = 12; }},
      {"no raw planes", [](ProcDataM& d) { d.rawPlanes = nullptr; }},
      {"no raw mask", [](ProcDataM& d) { d.rawMask = nullptr; }},
      {"no frame", [](ProcDataM& d) { d.compositeImage = nullptr; }},
      {"width read as negative", [](ProcDataM& d) { d.width = 0x80000000u; }},
  };
  // One run serves all the cases, so the checks after the loop hold for the six together: the call
  // counters add up over them.
  QuenbyRun t;
  t.d.spoofEnabled = true;
  for (const Case& c : cases) {
    // Only d is saved and put back; that is enough, since a case spoils fields or pointers in d
    // and never the buffers behind them.
    ProcDataM saved = t.d;
    c.spoil(t.d);
    EXPECT_EQ(t.Run(), 3u) << c.what;
    EXPECT_EQ(t.s.score, -1);
    t.d = saved;
  }
  EXPECT_EQ(t.f.correctionCalls + t.f.b11Calls, 0);
  EXPECT_TRUE(Untouched(t.features));
  EXPECT_EQ(t.composite[0], 0xEE);

  // Spoof off: no correction, the composite frame, 0 and no score.
  QuenbyRun off;
  EXPECT_EQ(off.Run(), 0u);
  EXPECT_EQ(off.f.correctionCalls, 0);
  EXPECT_EQ(off.s.score, -1);
  EXPECT_TRUE(Untouched(off.features));
  // The double's pattern at pixel 2803 is 2803 % 256 = 243, which can't be mistaken for the fill
  // 0xEE, 238.
  EXPECT_EQ(off.composite[kW * 10 + 3], (kW * 10 + 3) % 256);
  EXPECT_EQ(off.f.seenPlanes, 4u);
  EXPECT_EQ(off.f.seenRequest, 3);
  EXPECT_EQ(off.f.seenDropped, -1);
  EXPECT_EQ(off.f.seenQuality, 0);
  EXPECT_EQ(off.f.seenSpoof, 0);
  EXPECT_EQ(off.f.seenGenerate, 0);
}

TEST_F(QuenbyPipeline, RoomLayoutAndScore) {
  // 854 places are too few for 90 + 6 + 6 + 90 + 6 + 6 + 651.
  QuenbyRun tight;
  tight.d.spoofEnabled = true;
  tight.WithModels();
  // featureCount is the room on the way in and the number written on the way out. A failed run
  // leaves it as given.
  tight.s.featureCount = 854;
  EXPECT_EQ(tight.Run(), 4u);
  EXPECT_EQ(tight.s.score, -1);
  EXPECT_EQ(tight.s.featureCount, 854u);
  EXPECT_TRUE(Untouched(tight.features));
  // The composite is made before the room is found too small, so it is there although the run
  // fails.
  EXPECT_NE(tight.composite[5000], 0xEE);

  // 855 is the exact fit. The vector keeps its 1000 places in both rounds, so a write past the end
  // shows at features[855].
  for (uint32_t room : {855u, 1000u}) {
    QuenbyRun t;
    t.d.spoofEnabled = true;
    t.WithModels();
    t.s.featureCount = room;
    ASSERT_EQ(t.Run(), 0u) << room;
    EXPECT_EQ(t.s.featureCount, 855u);
    EXPECT_GE(t.s.score, 100);
    EXPECT_LE(t.s.score, 600);
    EXPECT_EQ(t.features[855], -9.0f);
    if (room != 1000) continue;

    // The colour part as the statistics give it for the same partial masks.
    const std::vector<unsigned char> partial = CutPartialMasks(t.raw.mask, kRawW, kRawH, 142);
    QFXMakeYCgColorStatsINT16 ys;
    ASSERT_EQ(ys.Process(t.raw.pixels.data(), t.raw.mask.data(), partial.data(), kRawW, kRawH, 2, t.cal, t.cap), 0u);
    float *cb = nullptr, *cr = nullptr, *sizes = nullptr;
    ys.GetYCgColorStats(&cb, &cr, &sizes);
    const float* v = t.features.data();
    // NaN is unequal to itself, so a plain comparison would reject a statistic that is NaN on both
    // sides.
    auto same = [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    // The second colour block starts at 90 + 6 + 6 = 102, after the first one's statistics, sizes
    // and calibration values.
    for (unsigned i = 0; i < 90; ++i) {
      EXPECT_TRUE(same(v[i], cb[i])) << i;
      EXPECT_TRUE(same(v[102 + i], cr[i])) << i;
    }
    // The sizes are stored twice, at 90 and 102 + 90 = 192, while the calibration values at 96 and
    // 198 differ by colour channel.
    for (unsigned k = 0; k < 6; ++k) {
      EXPECT_EQ(v[90 + k], sizes[k]);
      EXPECT_EQ(v[192 + k], sizes[k]);
      EXPECT_EQ(v[96 + k], QFXColorTransformINT16::m_pYCgCbCal[k]);
      EXPECT_EQ(v[198 + k], QFXColorTransformINT16::m_pYCgCrCal[k]);
    }
    // Shows that the masks selected pixels, so the equalities above didn't merely compare empty
    // results.
    EXPECT_GT(sizes[0], 1000.0f);
    unsigned wavelet = 0;
    // Counts the places from 204 on that were written and aren't zero; a NaN would count as well.
    for (unsigned i = 204; i < 855; ++i) wavelet += v[i] != -9.0f && v[i] != 0.0f;
    EXPECT_GT(wavelet, 400u);
    // Scoring a copy of the finished features must give the same result, so the score depends on
    // nothing the pipeline held besides them. The models are still those of t, which has to
    // outlive this.
    eSpoofData again = t.s;
    std::vector<float> copy = t.features;
    again.features = copy.data();
    ASSERT_EQ(PredictSpoofScore(&again, SpoofEvaluator::Ratios), 0u);
    EXPECT_EQ(again.score, t.s.score);
    EXPECT_EQ(again.rawScore, t.s.rawScore);
  }
}

TEST_F(QuenbyPipeline, LowPassPlanesMustBeTwiceTheGrid) {
  QuenbyRun t;
  t.d.spoofEnabled = true;
  t.WithModels();
  // Twice 50 x 40 is 100 x 80: the rows fit and the columns are one too many, so the column check
  // alone has to refuse the planes.
  t.f.gridCols = 50;
  t.f.gridRows = 40;
  t.f.lowCols = 101;
  t.f.lowRows = 80;
  EXPECT_EQ(t.Run(), 4u);
  EXPECT_EQ(t.s.score, -1);
  EXPECT_TRUE(Untouched(t.features));
  EXPECT_NE(t.composite[kW * 100 + 50], 0xEE);  // the composite is still there
}

TEST_F(QuenbyPipeline, WorkersGiveTheSameFeatures) {
  std::vector<float> first;
  int firstScore = 0;
  for (unsigned workers : {1u, 2u, 4u}) {
    // The pool must exist before Run for its worker count to matter. The run with one worker sets
    // the reference for the others.
    Pool pool(workers);
    QuenbyRun t;
    t.d.spoofEnabled = true;
    t.WithModels();
    ASSERT_EQ(t.Run(), 0u) << workers;
    if (first.empty()) {
      first = t.features;
      firstScore = t.s.score;
      continue;
    }
    // Compares bits, so equal NaNs pass and a sum whose rounding depends on how the work was split
    // fails.
    EXPECT_EQ(std::memcmp(first.data(), t.features.data(), 855 * sizeof(float)), 0) << workers;
    EXPECT_EQ(t.s.score, firstScore) << workers;
  }
}

// The composite flag tells on which side of the frame a failure falls: the first three cases stop
// before it is written, the others after. In both, features and score must stay untouched.
TEST_F(QuenbyPipeline, FailuresLeaveNoScore) {
  struct Case {
    const char* what;
    void (*spoil)(QuenbyRun&);
    uint32_t code;
    bool composite;
  } cases[] = {
      {"no second-generation correction", [](QuenbyRun& t) { t.f.correction = false; }, 3, false},
      {"correction table not made", [](QuenbyRun& t) { t.f.cdInitResult = false; }, 4, false},
      {"composite failed", [](QuenbyRun& t) { t.f.compositeCode = 1; }, 1, false},
      {"no level-3 sub-bands", [](QuenbyRun& t) { t.f.dropLevel3 = true; }, 3, true},
      {"zero capture factor", [](QuenbyRun& t) { t.cap[1] = 0.0f; }, 3, true},
      {"no calibration", [](QuenbyRun&) { QFXColorTransformINT16::ReleaseMem(); }, 3, true},
  };
  for (const Case& c : cases) {
    // The last case releases the static calibration, so it is loaded again before each case and
    // once more before the run without models.
    SetUp();
    QuenbyRun t;
    t.d.spoofEnabled = true;
    t.WithModels();
    // Comes after the set-up so that it has the last word; the capture factor is changed in cap,
    // which d already points to.
    c.spoil(t);
    EXPECT_EQ(t.Run(), c.code) << c.what;
    EXPECT_EQ(t.s.score, -1) << c.what;
    EXPECT_TRUE(Untouched(t.features)) << c.what;
    EXPECT_EQ(t.composite[kW * 100 + 50] != 0xEE, c.composite) << c.what;
  }
  // Models absent: features but no score, and success.
  SetUp();
  QuenbyRun bare;
  bare.d.spoofEnabled = true;
  EXPECT_EQ(bare.Run(), 0u);
  EXPECT_EQ(bare.s.score, -1);
  EXPECT_EQ(bare.s.featureCount, 855u);
}

}  // namespace

}  // namespace READER_UNITY_ID
