// The Tellis processing object through its seam: what it hands image formation, the spoof
// pipeline and the matcher, and what it makes of their answers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/imageservers/TellisProcessDLL.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/DeviceRecords.h"
#include "engine/tests/imageservers/tellis_glue_seam.h"
#include "sim/multispectral/tellis.h"
#include "testsupport/testdata.h"

namespace READER_UNITY_ID {

using gluetest::FakePreProc;
using gluetest::RecordingSeam;
using gluetest::SeamScope;

namespace {

// Two sizes run through these tests: raw planes hold 624 x 400 = 249,600 pixels, corrected planes
// 352 x 544 = 191,488. Offsets into a stack of planes must use the matching one.
constexpr uint32_t W = 624, H = 400, CW = 352, CH = 544;

// A file that can't be opened yields an empty vector, not an error here; the size assertion in
// PreProcessTest::SetUp is what reports it.
std::vector<unsigned char> ModelFile() {
  std::ifstream f(testsupport::testdataPath("../tools/gen/out/SPM/eSPM_1.bin"), std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

// Counts bytes equal to exactly 1, so a mask byte with some other non-zero value lowers the count
// as a cleared one does.
uint64_t Ones(const unsigned char* p, size_t n) {
  uint64_t c = 0;
  for (size_t i = 0; i < n; ++i) c += p[i] == 1;
  return c;
}

// The calibration record as the K70 board's defaults leave it: the colour block after the marker.
void MarkColourCal(_K600_INTERFACE_CALIBRATION_TYPE& cal) {
  // The first twelve words all fit in a byte and come back as the colour block; the last four come
  // back as the calibration values, where 400 needs its high byte too.
  const uint16_t words[16] = {133, 209, 209, 156, 120, 188, 188, 141, 114, 187, 187, 139, 84, 84, 230, 400};
  auto* b = reinterpret_cast<unsigned char*>(&cal);
  std::memcpy(b + 1408, "COLORCAL", 8);
  // Each word goes in low byte first: 400 is 0x190, so the last word is stored as 0x90, 0x01 at
  // bytes 1446 and 1447.
  for (int i = 0; i < 16; ++i) {
    b[1416 + 2 * i] = static_cast<unsigned char>(words[i]);
    b[1417 + 2 * i] = static_cast<unsigned char>(words[i] >> 8);
  }
}

// Holds the buffers for one capture and installs the recording seam around each test. The vectors
// stay at the sizes SetUp gives them, as the tests compare addresses inside them with the pointers
// the fakes recorded.
class GlueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seam.diag = &diag;
    std::memset(&diag, 0, sizeof diag);
    // Four raw planes, but only three scale images below: the fourth plane is rescaled without a
    // flat field.
    raw.assign(4 * W * H, 7);
    corrected.assign(4 * CW * CH, 0);
    mask.assign(W * H, 1);
    scaled.assign(CW * CH, 1);
    scale.assign(3 * W * H, 4096);
    std::memset(&metrics, 0, sizeof metrics);
    // The grey-patch descriptor in the words at 8, 12 and 16 (high halves dropped).
    const uint32_t desc[3] = {0x10000 + 11, 0x20000 + 22, 33};
    // The descriptor is written as 32-bit words with bits above the low half, so the 11, 22 and 33
    // seen by the fake show that only the low 16 bits are passed on.
    std::memcpy(reinterpret_cast<unsigned char*>(&metrics) + 8, desc, sizeof desc);
  }
  // Init binds the diagnostics record the stage times go to.
  static void Bind(TellisProcessDLL& dll) {
    // The result of Init is not checked, since the block and the scale images are null here and
    // only the binding matters.
    uint32_t a = 0, b = 0;
    dll.Init(W, H, 3, -1, nullptr, nullptr, &a, &b);
  }
  int Scale(TellisProcessDLL& dll) {
    return dll.ScaleAndCorrectImages(raw.data(), W, H, corrected.data(), mask.data(), CW, CH, 603, scaled.data(),
                                     &metrics, scale.data());
  }
  RecordingSeam seam;
  // Must stay declared after seam: members are destroyed in reverse order, so the scope ends while
  // the seam it points to still exists.
  SeamScope scope{&seam};
  _K600_SYSTEM_DIAGNOSTICS diag;
  std::vector<unsigned char> raw, corrected, mask, scaled;
  std::vector<uint16_t> scale;
  _K600_SPOOF_METRICS_V2 metrics;
};

TEST_F(GlueTest, InitSelectsTheTellisTableAndBuildsTheScaleImages) {
  for (int result : {0, -1}) {
    seam.scaleImagesResult = result;
    seam.scaleImageCalls.clear();
    TellisProcessDLL dll;
    uint32_t a = 0, b = 0;
    std::vector<char> block(4096, 0);
    // The builder reports success as 0, while Init reports it as 1, so the two results run
    // opposite ways.
    EXPECT_EQ(dll.Init(W, H, 3, -1, block.data(), scale.data(), &a, &b), result == 0 ? 1 : 0);
    EXPECT_EQ(seam.table, 3);
    ASSERT_EQ(seam.scaleImageCalls.size(), 1u);
    EXPECT_EQ(seam.scaleImageCalls[0], (std::vector<long>{624, 400, 3, -1}));
  }
  // The real scale images: the synthesiser's block is taken, a missing one refused.
  seam.scaleImagesResult = 99;
  const msim::TellisCalibration cal = msim::MakeTellisCalibration(1);
  // Init takes the calibration data without the first 80 bytes of the record, so the copy starts
  // behind them.
  std::vector<char> data(cal.record.begin() + 80, cal.record.end());
  uint32_t a = 0, b = 0;
  TellisProcessDLL dll;
  EXPECT_EQ(dll.Init(W, H, 3, -1, data.data(), scale.data(), &a, &b), 1);
  EXPECT_EQ(dll.Init(W, H, 3, -1, nullptr, scale.data(), &a, &b), 0);
  // The table is set by a free function and not on dll, so the selection made by Init is replaced
  // here before other tests run in the same process.
  TarnicV2_SetScoreTransformTable(0);
}

TEST_F(GlueTest, BorderMaskClearsTheFrameAndNeverPastTheMask) {
  struct Case {
    uint32_t w, h, b;
    uint64_t ones;
  } cases[] = {
      {352, 544, 8, 177408},  // (352 - 16) x (544 - 16)
      {20, 10, 6, 0},         // 2b beyond the height: all 10 rows, nothing after
      {20, 12, 6, 0},         // 2b equal to the height
      {4, 30, 6, 0},          // sides wider than a row
      {20, 30, 0, 600},
  };
  TellisProcessDLL dll;
  for (const Case& c : cases) {
    // The 64 extra bytes are a guard filled with 1. With width 4 and border 6, for example, a side
    // cleared without clamping on the last row would run 2 bytes into it.
    std::vector<unsigned char> m(c.w * c.h + 64, 1);
    EXPECT_EQ(dll.BorderMask(m.data(), c.w, c.h, c.b), 1);
    EXPECT_EQ(Ones(m.data(), c.w * c.h), c.ones) << c.w << "x" << c.h << " b " << c.b;
    EXPECT_EQ(Ones(m.data() + c.w * c.h, 64), 64u) << "past the mask";
  }
}

TEST_F(GlueTest, ScaleAndCorrectFeedsEachPlaneItsScaleImageAndMetrics) {
  FakePreProc fake;
  seam.preproc = &fake;
  // The two clock readings bracket the stage: 1025 - 1000 gives the 25 ms expected in the
  // diagnostics record.
  seam.clock = {1000, 1025};
  TellisProcessDLL dll;
  Bind(dll);
  EXPECT_EQ(Scale(dll), 1);
  ASSERT_EQ(fake.inits.size(), 1u);
  const auto& init = fake.inits[0];
  EXPECT_EQ(std::vector<unsigned>({init.width, init.height, init.regions, init.inRes, init.outRes, init.ignored}),
            std::vector<unsigned>({624, 400, 4, 603, 500, 3}));
  EXPECT_EQ(init.mask, mask.data());
  ASSERT_EQ(fake.flatField.size(), 3u);
  for (unsigned p = 0; p < 3; ++p) {
    EXPECT_EQ(fake.flatField[p].in, raw.data() + p * W * H);
    // The scale pointer counts 16-bit elements, so a step of 249,600 is one whole raw plane, or
    // 499,200 bytes.
    EXPECT_EQ(fake.flatField[p].scale, scale.data() + p * 249600);
    EXPECT_EQ(fake.flatField[p].out, corrected.data() + p * CW * CH);
    EXPECT_EQ(std::vector<unsigned short>(fake.flatField[p].header, fake.flatField[p].header + 3),
              std::vector<unsigned short>({11, 22, 33}));
    // Plane p's sums, square sums and grey sums; the counts are shared.
    const auto* m = reinterpret_cast<const unsigned char*>(&metrics);
    uint64_t sum = 0, square = 0;
    uint16_t grey = 0;
    // The sums are 128 bytes apart for each plane but the grey sums only 8: plane 2 has its sum at
    // 352, its square sum at 736 and its grey sum at 84. Copying with memcpy avoids assuming any
    // alignment.
    std::memcpy(&sum, m + 96 + 128 * p, 8);
    std::memcpy(&square, m + 480 + 128 * p, 8);
    std::memcpy(&grey, m + 68 + 8 * p, 2);
    EXPECT_EQ(sum, 100 * (p + 1));
    EXPECT_EQ(square, 1000 * (p + 1));
    EXPECT_EQ(grey, 50 * (p + 1));
  }
  uint32_t count = 0;
  std::memcpy(&count, reinterpret_cast<const unsigned char*>(&metrics) + 864, 4);
  EXPECT_EQ(count, 30u);
  // The mask, then the TIR plane without flat field.
  ASSERT_EQ(fake.rescaled.size(), 2u);
  EXPECT_EQ(fake.rescaled[0].in, mask.data());
  EXPECT_EQ(fake.rescaled[0].out, scaled.data());
  EXPECT_EQ(fake.rescaled[1].in, raw.data() + 3 * W * H);
  EXPECT_EQ(fake.rescaled[1].out, corrected.data() + 3 * CW * CH);
  // The border of 8 on the scaled mask, the time at byte 64.
  EXPECT_EQ(Ones(scaled.data(), CW * CH), 177408u);
  EXPECT_EQ(int{diag.Scale_Correct_Time_MS}, 25);  // a copy: the record is packed
  // The image formation object belongs to a single scaling call, which creates it and gives it
  // back before returning.
  EXPECT_EQ(seam.preprocCreated, 1);
  EXPECT_EQ(seam.preprocDestroyed, 1);
}

TEST_F(GlueTest, ASmallScaledMaskFallsBackToTheStaticEllipseOnce) {
  // The two areas sit on either side of the limit: 30,663 triggers the fallback and 30,664 is
  // accepted.
  for (unsigned area : {30663u, 30664u}) {
    FakePreProc fake;
    seam.preproc = &fake;
    // The second area, 100, is also far below the limit. A retry that tested it again would start
    // a third pass, so the count of two below shows that the ellipse is final.
    seam.areas = {area, 100};
    seam.filterCalls = 0;
    // Each round starts from a full mask, so Init sees 249,600 ones unless the ellipse has taken
    // its place, which leaves 178,924.
    mask.assign(W * H, 1);
    TellisProcessDLL dll;
    EXPECT_EQ(Scale(dll), 1);
    const bool fallback = area < 30664;
    ASSERT_EQ(fake.inits.size(), fallback ? 2u : 1u) << area;
    EXPECT_EQ(seam.filterCalls, fallback ? 2 : 1);
    EXPECT_EQ(fake.inits.back().maskOnes, fallback ? 178924u : W * H);
  }
}

TEST_F(GlueTest, AFailingPlaneFailsTheScaling) {
  struct Case {
    std::deque<int> flatField;
    int rescale;
    size_t planesTried;
  } cases[] = {{{0, -2}, 0, 2}, {{0, 0, 0}, -1, 3}, {{1}, 0, 1}};
  for (const Case& c : cases) {
    FakePreProc fake;
    fake.flatFieldResults = c.flatField;
    seam.preproc = &fake;
    TellisProcessDLL dll;
    // The mask's rescale is not checked; only the TIR plane's is.
    fake.rescaleResult = 0;
    if (c.rescale != 0) {
      // Fails by call order: the base class records the call first, so the mask's rescale leaves
      // one entry and returns 0, and the TIR plane's makes it two and returns -1.
      struct TirFails : FakePreProc {
        int PreProc_CBRRF(unsigned char* in, unsigned w, unsigned h, unsigned char* out, unsigned ow,
                          unsigned oh) override {
          FakePreProc::PreProc_CBRRF(in, w, h, out, ow, oh);
          return rescaled.size() > 1 ? -1 : 0;
        }
      } tir;
      seam.preproc = &tir;
      EXPECT_EQ(Scale(dll), 0);
      EXPECT_EQ(tir.flatField.size(), c.planesTried);
      continue;
    }
    EXPECT_EQ(Scale(dll), 0);
    EXPECT_EQ(fake.flatField.size(), c.planesTried);
    // A failed scaling must still release the object it created, or each refused capture would
    // leak one.
    EXPECT_EQ(seam.preprocDestroyed, seam.preprocCreated);
  }
}

class PreProcessTest : public GlueTest {
 protected:
  // The base SetUp comes first for the buffers and the seam. The marker is written after the
  // calibration record is cleared, as the clearing would wipe it.
  void SetUp() override {
    GlueTest::SetUp();
    std::memset(&cal, 0, sizeof cal);
    MarkColourCal(cal);
    std::memset(&cfg, 0, sizeof cfg);
    cfg.Native_DPI = 603;
    cfg.State1_Exposure = 1;
    cfg.State2_Exposure = 2;
    cfg.State3_Exposure = 3;
    cfg.State4_Exposure = 4;
    model = ModelFile();
    // The size is three sections of 34,076 bytes, each a 28-byte header, a 32,000-byte model and a
    // 2,048-byte table.
    ASSERT_EQ(model.size(), 102228u);
    // Room for 887 four-byte features, filled with 0xAB so that the zeros checked later can only
    // come from PreProcess clearing them.
    features.assign(4 * 887, 0xAB);
    processed.assign(CW * CH, 0);
  }
  // The size is passed apart from the file so that a test can claim a length that differs from the
  // buffer's.
  int Run(TellisProcessDLL& dll, std::vector<unsigned char>& file, int size) {
    return dll.PreProcess(raw.data(), mask.data(), W, H, corrected.data(), scaled.data(), CW, CH, 4,
                          processed.data(), score, 17, &cal, &cfg, file.data(), features.data(), size);
  }
  _K600_INTERFACE_CALIBRATION_TYPE cal;
  _K600_INTERFACE_CONFIGURATION_TYPE cfg;
  std::vector<unsigned char> model, features, processed;
  int score = -77;
};

TEST_F(PreProcessTest, FillsTheRecordsForThePipeline) {
  seam.clock = {500, 540};
  TellisProcessDLL dll;
  Bind(dll);
  EXPECT_EQ(Run(dll, model, int(model.size())), 1);
  EXPECT_EQ(score, 321);
  EXPECT_EQ(int{diag.PreProcess_Time_MS}, 40);  // a copy: the record is packed
  ASSERT_EQ(seam.pipelineData.size(), 1u);
  const ProcData& d = seam.pipelineData[0];
  EXPECT_EQ(std::vector<int>({d.width, d.height, d.planeCount, d.levelCount, d.nativeDpi, d.procWidth,
                              d.procHeight, d.excludedPlane, d.secondPlaneIndex, d.maskLevelImages, d.reserved0,
                              d.procWidthAgain, d.procHeightAgain, d.reserved1}),
            std::vector<int>({624, 400, 4, 3, 603, 352, 544, -1, -1, 0, 0, 352, 544, 2}));
  EXPECT_EQ(d.rawPlanes, raw.data());
  EXPECT_EQ(d.rawMask, mask.data());
  EXPECT_EQ(d.imageStack, corrected.data());
  EXPECT_EQ(d.procMask, scaled.data());
  EXPECT_EQ(d.compositeImage, processed.data());
  EXPECT_EQ(d.reservedByte, 0);
  EXPECT_TRUE(d.spoofEnabled);
  EXPECT_TRUE(d.colourCalPresent);
  EXPECT_EQ(d.colourCalLength, 12);
  EXPECT_EQ(seam.colourCal,
            std::vector<unsigned char>({133, 209, 209, 156, 120, 188, 188, 141, 114, 187, 187, 139}));
  EXPECT_EQ(std::vector<int>(d.calibrationValues, d.calibrationValues + 4), std::vector<int>({84, 84, 230, 400}));
  EXPECT_EQ(std::vector<int>(d.exposures, d.exposures + 4), std::vector<int>({1, 2, 3, 4}));
  EXPECT_EQ(d.spoofModelFile, model.data());
  EXPECT_FALSE(d.qualityMapEnabled);
  EXPECT_EQ(d.qualityMap, nullptr);
  EXPECT_EQ(seam.pipelineInit, std::vector<unsigned>({603, 624, 400, 352, 544}));

  const eSpoofData& s = seam.pipelineSpoof[0];
  EXPECT_EQ(s.featureCount, 887u);
  // The raw score of -1 and the score of 0 are the starting values the pipeline is handed, not
  // results.
  EXPECT_FLOAT_EQ(s.rawScore, -1.0f);
  EXPECT_EQ(s.score, 0);
  EXPECT_EQ(static_cast<const void*>(s.features), features.data());
  EXPECT_EQ(std::vector<unsigned char>(features.begin(), features.end()), std::vector<unsigned char>(3548, 0));
  // Three sections of 34,076 bytes: models and tables gathered after each header.
  ASSERT_EQ(s.modelLength, 32000u);
  ASSERT_EQ(s.tableLength, 2048);
  for (size_t k = 0; k < 3; ++k) {
    // For k = 1 the section starts at 34,076, its model at 34,104 and its table at 66,104, while
    // the gathered copies lie back to back without headers.
    const size_t section = k * 34076;
    EXPECT_EQ(0, std::memcmp(seam.firstModel.data() + k * 32000, model.data() + section + 28, 32000)) << k;
    EXPECT_EQ(0, std::memcmp(seam.firstTable.data() + k * 2048, model.data() + section + 28 + 32000, 2048)) << k;
  }
}

TEST_F(PreProcessTest, RefusedInputLeavesTheScoreUntouched) {
  struct Case {
    const char* what;
    int corrupt;  // byte to flip, -1 none
    int sizeDelta;
    bool unmark;
    uint32_t pipeline;
  } cases[] = {
      {"no marker", -1, 0, true, 0},          {"kind word", 24, 0, false, 0},
      {"first-section CRC", 12, 0, false, 0}, {"first-section model byte", 100, 0, false, 0},
      {"one byte short", -1, -1, false, 0},   {"pipeline result 3", -1, 0, false, 3},
  };
  for (const Case& c : cases) {
    // Run again for each case because the case before may have damaged the calibration marker;
    // this also restores the buffers.
    SetUp();
    std::vector<unsigned char> file = model;
    // Flipping one bit always changes the byte. Bytes 12 and 24 lie in the first section's header,
    // and byte 100 is byte 72 of its model.
    if (c.corrupt >= 0) file[size_t(c.corrupt)] ^= 0x40;
    // Only the case of the first letter changes, so the marker has to match exactly.
    if (c.unmark) cal.Header[0] = 0, reinterpret_cast<unsigned char*>(&cal)[1408] = 'c';
    seam.pipelineResult = c.pipeline;
    seam.pipelineData.clear();
    score = -77;
    TellisProcessDLL dll;
    EXPECT_EQ(Run(dll, file, int(file.size()) + c.sizeDelta), 0) << c.what;
    EXPECT_EQ(score, -77) << c.what;
    // Bad input has to be refused before the pipeline is called; only the case where the pipeline
    // itself fails leaves a record.
    EXPECT_EQ(seam.pipelineData.size(), c.pipeline != 0 ? 1u : 0u) << c.what;
  }
  // Models of any size, even none: refused, never read past.
  for (int size : {-1, 0, 27, 28, 102227}) {
    std::vector<unsigned char> small(model.begin(), model.begin() + std::max(size, 0));
    // Trimming the spare capacity lets a memory checker catch a read just past the end.
    small.shrink_to_fit();
    TellisProcessDLL dll;
    EXPECT_EQ(Run(dll, small, size), 0) << size;
  }
}

TEST_F(GlueTest, MatcherAndInertOperations) {
  TellisProcessDLL dll;
  unsigned char probe[40] = {}, gallery[50] = {}, tpl[2048] = {};
  uint32_t score = 99;
  seam.matchScore = 250;
  EXPECT_EQ(dll.Match(probe, 40, gallery, 50, &score), 1);
  EXPECT_EQ(seam.matchSizes, std::vector<uint32_t>({40, 50}));
  EXPECT_EQ(score, 250u);
  seam.matchResult = 0;
  EXPECT_EQ(dll.Match(probe, 40, gallery, 50, &score), 0);
  // The seam still holds 250, so the 0 shows that a failed match clears the score and does not
  // pass the matcher's value on.
  EXPECT_EQ(score, 0u);

  seam.diag = &diag;
  TellisProcessDLL bound;
  uint32_t a = 0, b = 0;
  // This second object is initialised so that its extraction time has a record to go to; the clock
  // is loaded afterwards with 17 - 10 = 7 ms.
  bound.Init(W, H, 3, -1, nullptr, scale.data(), &a, &b);
  seam.clock = {10, 17};
  seam.extractSize = 321;
  uint32_t size = 0;
  std::vector<unsigned char> image(CW * CH, 128);
  EXPECT_EQ(bound.ExtractTemplate(image.data(), CW, CH, scaled.data(), tpl, size), 1);
  EXPECT_EQ(size, 321u);
  EXPECT_EQ(int{diag.Extract_Template_Time_MS}, 7);  // a copy: the record is packed
  seam.extractResult = 0;
  EXPECT_EQ(bound.ExtractTemplate(image.data(), CW, CH, scaled.data(), tpl, size), 0);

  uint32_t barcode = 77;
  EXPECT_EQ(dll.DetectBarcode(nullptr, nullptr, nullptr, nullptr, W, H, nullptr, &barcode), 0);
  // The old 77 is overwritten even though nothing is detected, so callers never read a stale
  // barcode.
  EXPECT_EQ(barcode, 0u);
  EXPECT_EQ(dll.IsLatent(nullptr, W, H, nullptr), 0);
  int s7 = 5;
  EXPECT_EQ(dll.PreProcess(nullptr, nullptr, W, H, 4, nullptr, &s7, 1), 0);
  unsigned char src[3] = {1, 2, 3}, dst[3] = {};
  // Unpack takes the bytes available and then the bytes wanted, and returns the source position
  // after the copy, which lets calls be chained.
  EXPECT_EQ(TellisProcessDLL::Unpack(dst, src, sizeof src, 3), src + 3);
  EXPECT_EQ(dst[2], 3);
  unsigned char kept[3] = {9, 9, 9};
  EXPECT_EQ(TellisProcessDLL::Unpack(kept, src, 2, 3), nullptr);  // one byte short
  // The length is checked before anything is copied, so a refused call leaves the destination as
  // it was.
  EXPECT_EQ(kept[0], 9);
}

}  // namespace

}  // namespace READER_UNITY_ID
