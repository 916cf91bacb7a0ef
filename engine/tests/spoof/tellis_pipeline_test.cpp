// The Tellis spoof pipeline over synthesised captures, with a formation double filling the
// composite records: input checks, the composite frame, plane exclusion, the feature layout,
// the score, the timing labels and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/imgmath/QFXTimingLog.h"
#include "engine/spoof/ProcINT16Imp.h"
#include "engine/spoof/QFXMakeColorStatsINT16.h"
#include "engine/spoof/SpoofPipelineCommon.h"
#include "engine/tests/spoof/capture_support.h"
#include "engine/tests/spoof/spoof_test_support.h"

namespace READER_UNITY_ID {

using namespace spooftest;

namespace {

// Each test sets up a TellisRun, whose ProcData and eSpoofData records point into buffers the
// struct itself owns, and then adjusts the records or the formation double. Run installs the
// double, processes once and destroys the interface, after which the test reads the same buffers
// back. The fills, 0xEE in the composite and -9 in the features, show how far a run got before it
// stopped. Three tests skip Run, wholly or in part, and call PadImage, CountNonZero,
// MaskLevelImages and ClearBorder directly.
constexpr int kRawW = 624, kRawH = 400, kW = 352, kH = 544;

// The records hold raw pointers to the vectors here, so a copied TellisRun would still process the
// buffers of the first one. The declaration order matters too: stack is initialised from
// proc.pixels, so proc has to come before it. The stack is a separate copy so that tests can
// compare it with the pixels it started from.
struct TellisRun {
  Frames raw = SynthFrames(kRawW, kRawH, 4, 21);
  Frames proc = SynthFrames(kW, kH, 4, 22);
  std::vector<unsigned char> stack = proc.pixels;
  std::vector<unsigned char> composite = std::vector<unsigned char>(kW * kH, 0xEE);
  // One byte for each 8 x 8 block of the processed frame: 352 / 8 = 44 by 544 / 8 = 68.
  std::vector<unsigned char> qmap = std::vector<unsigned char>(44 * 68, 0);
  unsigned char cal[12] = {60, 120, 124, 90, 70, 130, 128, 100, 80, 140, 136, 110};
  std::vector<float> features = std::vector<float>(887, -9.0f);
  SpoofModelSet models;
  ProcData d;
  eSpoofData s;
  FakeFormation f;

  TellisRun() {
    d.width = kRawW;
    d.height = kRawH;
    d.planeCount = 4;
    d.levelCount = 3;
    d.rawPlanes = raw.pixels.data();
    d.rawMask = raw.mask.data();
    d.procWidth = kW;
    d.procHeight = kH;
    d.imageStack = stack.data();
    d.procMask = proc.mask.data();
    d.compositeImage = composite.data();
    d.colourCal = cal;
    d.colourCalPresent = true;
    // All eight values differ, so a feature written to the wrong slot shows up in the layout test.
    const int32_t cv[4] = {11, 22, 33, 44}, ex[4] = {3, 5, 7, 9};
    std::copy(cv, cv + 4, d.calibrationValues);
    std::copy(ex, ex + 4, d.exposures);
    d.qualityMap = qmap.data();
    s.features = features.data();
    s.featureCount = 887;
    f.rawWidth = kRawW;
    f.rawHeight = kRawH;
    f.procWidth = kW;
    f.procHeight = kH;
  }
  // Has to run before Run in a test that expects a score. The record only points into models,
  // which therefore must live as long as s. A failed ASSERT here leaves this helper alone, and the
  // calling test carries on.
  void WithModels() {
    // Stumps on a colour statistic, an exposure and a wavelet feature.
    const std::vector<Row> rows = {{1, 0.3f, -1, 1}, {181, 4, 0.5f, 2}, {500, 0, 1, 3}};
    // The score table runs from 100 to 600, which is where the bounds in the layout test come
    // from.
    const std::vector<unsigned char> file =
        ModelWriter::Uniform(rows, {-10, 0, 1, 2, 3, 4}, {100, 200, 300, 400, 500, 600}).Bytes();
    ASSERT_EQ(ReadTellisSpoofModel(file.data(), file.size(), models), 0u);
    s.models = models.models;
    s.modelLength = models.modelLength;
    s.scoreTables = models.tables;
    s.tableLength = static_cast<int32_t>(models.tableLength);
  }
  // The scope is declared first, so the double stays installed through Process and Destroy alike.
  // Destroying the interface each time lets one test call Run repeatedly with changed records.
  uint32_t Run() {
    FormationScope scope(&f);
    IProcINT16* p = IProcINT16::GetInterface();
    const uint32_t r = p->Process(&d, &s);
    IProcINT16::Destroy();
    return r;
  }
};

bool Untouched(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == -9.0f; });
}

// Every refusal must give code 3 and a score of -1 before any formation call. Together with the
// next test this fixes the accepted plane counts at 1 to 11.
TEST(TellisPipeline, InputChecksTouchNothing) {
  struct Case {
    const char* what;
    void (*spoil)(ProcData&);
  } cases[] = {
      {"0 planes", [](ProcData& d) { d.planeCount = 0; }},
      {"12 planes", [](ProcData& d) { d.planeCount = 12; }},
      {"no stack", [](ProcData& d) { d.imageStack = nullptr; }},
      {"no frame", [](ProcData& d) { d.compositeImage = nullptr; }},
      {"no mask", [](ProcData& d) { d.procMask = nullptr; }},
      {"no raw mask", [](ProcData& d) { d.rawMask = nullptr; }},
      {"zero width", [](ProcData& d) { d.width = 0; }},
      {"negative height", [](ProcData& d) { d.height = -4; }},
  };
  TellisRun t;
  t.d.spoofEnabled = true;
  for (const Case& c : cases) {
    // The whole record is saved and put back, so each case has exactly one thing wrong with it.
    ProcData saved = t.d;
    c.spoil(t.d);
    // Starts away from -1, so the value checked below must have been written by the refused call.
    t.s.score = 5;
    EXPECT_EQ(t.Run(), 3u) << c.what;
    EXPECT_EQ(t.s.score, -1) << c.what;
    t.d = saved;
  }
  EXPECT_EQ(t.f.maskCalls + t.f.b9Calls, 0);
  EXPECT_TRUE(std::all_of(t.composite.begin(), t.composite.end(), [](unsigned char b) { return b == 0xEE; }));
  EXPECT_TRUE(Untouched(t.features));
  EXPECT_EQ(t.stack, t.proc.pixels);
}

TEST(TellisPipeline, CompositeOnlyAndPlaneCounts) {
  TellisRun t;
  EXPECT_EQ(t.Run(), 0u);
  EXPECT_EQ(t.s.score, -1);
  EXPECT_TRUE(Untouched(t.features));
  // The double fills the composite with its index modulo 256. The stride is prime, so the samples
  // fall in varying columns and on varying byte values.
  for (unsigned i = 0; i < t.composite.size(); i += 997) EXPECT_EQ(t.composite[i], i % 256) << i;
  EXPECT_EQ(t.f.seenGenerate, 0);
  EXPECT_EQ(t.f.seenDropped, -1);
  EXPECT_EQ(t.f.seenRequest, -1);
  EXPECT_EQ(t.f.seenSpoof, 0);
  EXPECT_EQ(t.f.qualityCalls, 0);
  // One plane and eleven are accepted.
  for (int planes : {1, 11}) {
    TellisRun u;
    // The default stack holds four planes only, so eleven planes need a buffer of their own size.
    std::vector<unsigned char> big(static_cast<size_t>(kW) * kH * planes, 3);
    u.d.imageStack = big.data();
    u.d.planeCount = planes;
    EXPECT_EQ(u.Run(), 0u) << planes;
    EXPECT_EQ(u.f.seenPlanes, static_cast<uint32_t>(planes));
  }
  // The quality map runs when asked, and its failure is the pipeline's.
  TellisRun q;
  q.d.qualityMapEnabled = true;
  EXPECT_EQ(q.Run(), 0u);
  EXPECT_EQ(q.qmap[0], 200);
  EXPECT_EQ(q.f.seenQuality, 1);
  // The double's code 2 comes back unchanged, and although spoof detection is now on, the features
  // keep their fill.
  q.f.qualityCode = 2;
  q.d.spoofEnabled = true;
  EXPECT_EQ(q.Run(), 2u);
  EXPECT_TRUE(Untouched(q.features));
}

// The excluded plane is a zero-based index. Leaving out 2 packs planes 0, 1 and 3 together and
// lowers planeCount in the caller's own record from 4 to 3, so a record used again describes the
// shorter stack.
TEST(TellisPipeline, PlaneExclusion) {
  TellisRun t;
  t.d.excludedPlane = 2;
  ASSERT_EQ(t.Run(), 0u);
  EXPECT_EQ(t.d.planeCount, 3);
  EXPECT_EQ(t.f.seenPlanes, 3u);
  EXPECT_EQ(t.f.seenDropped, 2);
  const size_t plane = static_cast<size_t>(kW) * kH;
  const int kept[3] = {0, 1, 3};
  for (unsigned k = 0; k < 3; ++k) {
    EXPECT_EQ(std::memcmp(t.f.seenStack.data() + plane * k, t.proc.pixels.data() + plane * kept[k], plane), 0) << k;
  }
  TellisRun bad;
  // Index 4 is one past the last of four planes and is refused before the composite is formed.
  bad.d.excludedPlane = 4;
  EXPECT_EQ(bad.Run(), 3u);
  EXPECT_EQ(bad.f.b9Calls, 0);
}

TEST(TellisPipeline, PadImage) {
  // A 4 x 3 block with first sample 300 at x 5, y 7 of a 12 x 12 frame.
  std::vector<short> src(12);
  for (unsigned i = 0; i < 12; ++i) src[i] = static_cast<short>(300 + i);
  // The eight bytes after the 144 of the frame are a guard against writes past its end.
  std::vector<unsigned char> frame(12 * 12 + 8, 0x5A);
  ASSERT_EQ(ProcINT16Imp::PadImage(frame.data(), src.data(), 12, 12, 4, 3, 5, 7), 1);
  for (unsigned y = 0; y < 12; ++y) {
    for (unsigned x = 0; x < 12; ++x) {
      const bool in = y >= 7 && y < 10 && x >= 5 && x < 9;
      // Samples keep their low byte, and everything outside the block takes the first sample: 300
      // & 0xFF = 44. At x 6, y 8 the sample is 300 + 4 + 1 = 305, stored as 49.
      const int want = in ? (300 + (y - 7) * 4 + (x - 5)) & 0xFF : 44;
      EXPECT_EQ(frame[y * 12 + x], want) << x << "," << y;
    }
  }
  // Offsets past the frame, or before it, write only what falls inside: a block of 1s
  // whose first sample is 2 (the fill) leaves this many 1s in the frame.
  struct Case {
    // At 10, 10 a 2 x 2 corner of the block is visible, and one of its samples is the leading 2,
    // which leaves three 1s. At -2, -1 the visible part is columns 2 and 3 of rows 1 and 2, all
    // 1s, which makes four.
    int x, y;
    long ones;
  } cases[] = {{10, 10, 3}, {20, 3, 0}, {-2, -1, 4}, {-4, 0, 0}, {3, 11, 3}, {0, -3, 0}};
  for (const Case& c : cases) {
    std::fill(frame.begin(), frame.end(), 0x5A);
    std::vector<short> ones(12, 1);
    ones[0] = 2;
    ProcINT16Imp::PadImage(frame.data(), ones.data(), 12, 12, 4, 3, c.x, c.y);
    EXPECT_EQ(std::count(frame.begin(), frame.begin() + 144, 1), c.ones) << c.x << "," << c.y;
    EXPECT_EQ(std::count(frame.begin(), frame.begin() + 144, 2), 144 - c.ones) << c.x << "," << c.y;
    for (size_t i = 144; i < frame.size(); ++i) EXPECT_EQ(frame[i], 0x5A) << c.x << "," << c.y;
  }
  // Float samples truncate toward zero first; bytes copy.
  const float fl[2] = {-1.7f, 258.9f};
  unsigned char two[2];
  ProcINT16Imp::PadImage(two, fl, 2, 1, 2, 1, 0, 0);
  EXPECT_EQ(two[0], 255);
  EXPECT_EQ(two[1], 2);
  const unsigned char by[1] = {9};
  // The single sample lands at x 1, and x 0 gets the same 9 as fill.
  ProcINT16Imp::PadImage(two, by, 2, 1, 1, 1, 1, 0);
  EXPECT_EQ(two[0], 9);
  EXPECT_EQ(two[1], 9);

  // Through the pipeline: a composite at x 5, y 7 whose first sample is 300.
  TellisRun t;
  t.f.outCols = 340;
  t.f.outRows = 530;
  t.f.xOffset = 5;
  t.f.yOffset = 7;
  t.f.outValues = {300, 17};
  ASSERT_EQ(t.Run(), 0u);
  for (unsigned x = 0; x < kW; ++x) EXPECT_EQ(t.composite[3 * kW + x], 44);
  // The first sample equals the fill, so it cannot prove the offset by itself; the 17 next to it
  // does.
  EXPECT_EQ(t.composite[7 * kW + 5], 44);
  EXPECT_EQ(t.composite[7 * kW + 6], 17);
}

TEST(TellisPipeline, CountNonZeroAtEveryLength) {
  // Runs longer than the byte lanes hold (255 steps of 16) and every tail length.
  std::vector<unsigned char> bytes(255 * 16 * 2 + 40);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = i % 7 == 0 || i % 11 == 3 ? 0 : static_cast<unsigned char>(i * 37);
  // 4080 is exactly 255 steps of 16, the most a byte lane can count without wrapping, and 4096 is
  // one step more. The full 8200 bytes need a third round and leave a tail of 8.
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4080}, size_t{4096}, bytes.size()}) {
    const uint32_t want = static_cast<uint32_t>(std::count_if(bytes.begin(), bytes.begin() + n, [](unsigned char b) { return b != 0; }));
    EXPECT_EQ(spoofpipe::CountNonZero(bytes.data(), n), want) << n;
  }
  EXPECT_EQ(spoofpipe::CountNonZero(nullptr, 10), 0u);
}

TEST(TellisPipeline, MaskedLevelImages) {
  QFXCube<short> images;
  images.Init(3, 1, 2, nullptr);
  const short v[6] = {7, 7, -50, 100, 7, 20};
  std::copy(v, v + 6, images.real);
  QFXMatrix<unsigned char> mask;
  mask.Init(3, 1, nullptr);
  mask.real[0] = 1;
  mask.real[1] = 0;
  mask.real[2] = 1;
  ASSERT_TRUE(spoofpipe::MaskLevelImages(&images, &mask));
  // Samples under the mask are raised to at least 32, so -50, 7 and 20 become 32 while 100 stays;
  // samples off the mask become 0.
  const short want[6] = {32, 0, 32, 100, 0, 32};
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(images.real[i], want[i]) << i;
  QFXMatrix<unsigned char> m;
  m.Init(6, 5, nullptr);
  std::fill(m.real, m.real + 30, 1);
  spoofpipe::ClearBorder(&m);
  // Two pixels go on every side: 6 - 4 = 2 columns and 5 - 4 = 1 row remain.
  EXPECT_EQ(std::count(m.real, m.real + 30, 1), 2);  // the 2 x 1 interior
  EXPECT_EQ(m.real[2 * 6 + 2], 1);
  EXPECT_EQ(m.real[2 * 6 + 3], 1);
}

TEST(TellisPipeline, FeatureLayoutScoreAndTiming) {
  TellisRun t;
  t.d.spoofEnabled = true;
  t.WithModels();
  InitLog();
  ASSERT_EQ(t.Run(), 0u);
  EXPECT_GE(t.s.score, 100);
  EXPECT_LE(t.s.score, 600);

  // The colour statistics the pipeline used: the same capture and partial masks.
  const std::vector<unsigned char> partial = CutPartialMasks(t.raw.mask, kRawW, kRawH, 101);
  QFXMakeColorStatsINT16 cs;
  ASSERT_EQ(cs.Process(t.raw.pixels.data(), t.raw.mask.data(), partial.data(), kRawW, kRawH, 4, t.cal, t.d.exposures),
            0u);
  float *rgb = nullptr, *ycc = nullptr, *rgbCal = nullptr, *yccCal = nullptr;
  cs.GetColorStats(&rgb, &ycc);
  cs.GetColorCalFeatures(&rgbCal, &yccCal);
  const float* v = t.features.data();
  // NaN never equals itself, so two NaN statistics have to be matched explicitly.
  auto same = [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  for (unsigned i = 0; i < 180; ++i) {
    EXPECT_TRUE(same(v[i], rgb[i])) << i;
    EXPECT_TRUE(same(v[202 + i], ycc[i])) << i;
  }
  const size_t n = static_cast<size_t>(kRawW) * kRawH;
  // Each colour block of 180 values is followed by 22 more: 4 exposures, the full mask count, 5
  // partial mask counts, 9 calibrated features and 3 calibration values. That puts the second
  // colour block at 202, its extras at 382 and the wavelet features at 404 to 886.
  for (unsigned base : {180u, 382u}) {
    for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(v[base + k], static_cast<float>(t.d.exposures[k]));
    EXPECT_EQ(v[base + 4], static_cast<float>(std::count(t.raw.mask.begin(), t.raw.mask.end(), 1)));
    for (unsigned k = 0; k < 5; ++k) {
      EXPECT_EQ(v[base + 5 + k], static_cast<float>(std::count(partial.begin() + k * n, partial.begin() + (k + 1) * n, 1)));
    }
    for (unsigned k = 0; k < 9; ++k) EXPECT_EQ(v[base + 10 + k], base == 180 ? rgbCal[k] : yccCal[k]);
    for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(v[base + 19 + k], static_cast<float>(t.d.calibrationValues[k]));
  }
  unsigned wavelet = 0;
  for (unsigned i = 404; i < 887; ++i) wavelet += v[i] != -9.0f && v[i] != 0.0f;
  EXPECT_GT(wavelet, 300u);
  // The score is the stump models' over exactly these features.
  eSpoofData again = t.s;
  // Scoring runs on a copy of the features, while the models are still those owned by t.
  std::vector<float> copy = t.features;
  again.features = copy.data();
  ASSERT_EQ(PredictSpoofScore(&again, SpoofEvaluator::Plain), 0u);
  EXPECT_EQ(again.score, t.s.score);

  const std::string report = QFX::testing::TimingReport(false);
  for (const char* label : {"B9", "eSpoof", "Total", "MakeColorStats", "GetColorStats", "GetColorCalFeatures",
                            "RescaleFullLevelMask", "NearestNeighborDownScale", "CalcMagnitude",
                            "WaveletFeatureExtract", "CalcMaskSizes", "AssembleAndCleanup"}) {
    EXPECT_NE(report.find(label), std::string::npos) << label;
  }
  // The same capture gives the same vector.
  TellisRun u;
  u.d.spoofEnabled = true;
  u.WithModels();
  ASSERT_EQ(u.Run(), 0u);
  // A byte comparison also holds for NaN values, which a float comparison would reject.
  EXPECT_EQ(std::memcmp(u.features.data(), t.features.data(), 887 * sizeof(float)), 0);
}

TEST(TellisPipeline, FailuresLeaveNoScore) {
  struct Case {
    const char* what;
    void (*spoil)(TellisRun&);
    uint32_t code;
    // Tells whether the frame was already written when the run failed. Colour and feature failures
    // come after the composite, so the caller is left with a valid frame but no score.
    bool composite;
  } cases[] = {
      {"zero exposure", [](TellisRun& t) { t.d.exposures[2] = 0; }, 3, true},
      {"short calibration", [](TellisRun& t) { t.d.colourCalLength = 8; }, 3, true},
      {"composite failed", [](TellisRun& t) { t.f.compositeCode = 1; }, 1, false},
      {"composite code 9", [](TellisRun& t) { t.f.compositeCode = 9; }, 4, false},
      {"partial masks not cut", [](TellisRun& t) { t.f.maskCode = -1; }, 4, false},
      {"no level-3 sub-bands", [](TellisRun& t) { t.f.dropLevel3 = true; }, 3, true},
      {"room below 887", [](TellisRun& t) { t.s.featureCount = 886; }, 4, true},
  };
  for (const Case& c : cases) {
    // A fresh run for each case, because the spoiled settings of the double would otherwise carry
    // over.
    TellisRun t;
    t.d.spoofEnabled = true;
    t.WithModels();
    c.spoil(t);
    EXPECT_EQ(t.Run(), c.code) << c.what;
    EXPECT_EQ(t.s.score, -1) << c.what;
    EXPECT_TRUE(Untouched(t.features)) << c.what;
    // This pixel has index 35250, which the double's pattern makes 178, so it cannot be mistaken
    // for the 0xEE fill.
    EXPECT_EQ(t.composite[kW * 100 + 50] != 0xEE, c.composite) << c.what;
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
