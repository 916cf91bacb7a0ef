// The Quenby SA processing object: gain factors and its calibration, the spoof model reader
// over good and damaged model images, the pipeline record it fills, masks and correction
// against the formation's own calls, the matcher calls, and a synthesised capture end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/formation/IsLatent.h"
#include "engine/formation/MaskGenerationINT16.h"
#include "engine/formation/QFXCDCorrectionAPI.h"
#include "engine/imageservers/QuenbySAProcessDLL.h"
#include "engine/imgmath/ParallelScheduler.h"
#include "engine/imgmath/QFXHeap.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/QNMemoryManager.h"
#include "engine/spoof/ProcMINT16Imp.h"
#include "engine/spoof/QFXColorTransformINT16.h"
#include "engine/tests/scoped_pool.h"
#include "engine/tests/vtable_slot.h"
#include "sim/multispectral/quenbysa.h"
#include "testsupport/testdata.h"

namespace READER_UNITY_ID {

namespace {

// Two geometries run through the tests: the raw planes are 528 x 416 = 219,648 bytes each, the
// processed ones 280 x 352 = 98,560. Literals further down are multiples of these: 219648 is the
// start of the second raw plane, 197120 is 2 * kGrid and 394,240 is 4 * kGrid.
constexpr uint32_t kRawW = 528, kRawH = 416, kRaw = kRawW * kRawH;
constexpr uint32_t kW = 280, kH = 352, kGrid = kW * kH;

// A path that cannot be opened gives an empty vector rather than an error, so a caller has to
// check the size before it trusts the content.
std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

std::vector<unsigned char> EMSPM() { return ReadFile(testsupport::testdataPath("../tools/gen/out/SPM/eMSPM.bin")); }

// Writes the low byte first whatever the host's byte order, and needs no alignment of p.
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Three sections of the model file format: header {0, version, 0, CRC, M, T, kind}, M model
// bytes, T table bytes; each section's lengths, version and kind may be set apart.
struct ModelImage {
  // M and T size the image that Build lays out. lengthM changes only the length a header declares,
  // so a header can disagree with the bytes that follow it.
  uint32_t M = 64, T = 32;
  uint32_t version[3] = {9, 9, 9};
  uint32_t lengthM[3] = {0, 0, 0};  // 0: M
  std::vector<unsigned char> bytes;
  // Starts from zeroed bytes, so a second call after a field was changed gives a whole new image.
  // The result refers to the member vector: the next Build overwrites it, and a test that wants to
  // damage bytes by hand takes a copy.
  std::vector<unsigned char>& Build() {
    // With the defaults a section is 28 + 64 + 32 = 124 bytes and the image 372, so section 1
    // starts at 124 and its payload at 152.
    const uint32_t section = 28 + M + T;
    bytes.assign(3 * section, 0);
    for (int k = 0; k < 3; ++k) {
      unsigned char* s = bytes.data() + k * section;
      // Adding k makes the payloads of the three sections differ.
      for (uint32_t i = 0; i < M + T; ++i) s[28 + i] = static_cast<unsigned char>(i * 7 + k);
      Put32(s + 4, version[k]);
      // The CRC covers the payload and not the header, so a changed version, length or kind word
      // still has a matching CRC and must be refused on its own account.
      Put32(s + 12, Get_CRC32(s + 28, M + T));
      Put32(s + 16, lengthM[k] ? lengthM[k] : M);
      Put32(s + 20, T);
      Put32(s + 24, 0x00C0FFEE);
    }
    return bytes;
  }
};

// Everything not set here is zero. Entries 1 and 2 of the gain codes and exposures are the ones
// that become calibration factors 0 and 1; Exposure[0] stays 0, so a factor taken from entry 0
// would come out as 0.
EEPROM_SA_Cal_Format_Type Calibration() {
  EEPROM_SA_Cal_Format_Type c;
  std::memset(&c, 0, sizeof c);
  c.Gain_Codes[0] = 0x10;
  c.Gain_Codes[1] = 0x10;
  c.Gain_Codes[2] = 0x18;
  c.Exposure[1] = 508;
  c.Exposure[2] = 400;
  const unsigned char white[6] = {150, 180, 160, 140, 170, 150};
  std::memcpy(c.Color_Cal, white, sizeof white);
  return c;
}

using pooltest::Pool;

// The distortion input that Init gets. With nullptr in its place Init still returns 1, but the
// correction then leaves its outputs cleared.
int g_distortion[2] = {-2, 1505};

using slottest::Slot;

// Pins the virtual table layout. A caller that dispatches by slot would reach the wrong function
// if a virtual were added, removed or moved ahead of these, so new ones can only go after the
// last.
TEST(QuenbySAGlue, VirtualOperationsInSlotOrder) {
  using G = QuenbySAProcessDLL;
  using B = unsigned char*;
  using U = uint32_t;
  EXPECT_EQ(Slot(&G::Init), 2);
  EXPECT_EQ(Slot(&G::IsLatent), 3);
  EXPECT_EQ(Slot(&G::CreateMask), 4);
  EXPECT_EQ(Slot(&G::CreateStaticMask), 5);
  EXPECT_EQ(Slot(&G::CreateScaledMask), 6);
  // ScaleAndCorrectImages is overloaded, so a cast to the exact signature has to pick the one that
  // is meant: the short form is in slot 7, the long one follows in slot 8.
  EXPECT_EQ(Slot(static_cast<int (G::*)(B, U, U, B, B, U, U)>(&G::ScaleAndCorrectImages)), 7);
  EXPECT_EQ(Slot(static_cast<int (G::*)(B, U, U, B, B, U, U, U, B, _K600_SPOOF_METRICS_V2*, uint16_t*)>(
                &G::ScaleAndCorrectImages)),
            8);
  EXPECT_EQ(Slot(&G::PreProcess), 9);
  EXPECT_EQ(Slot(&G::ExtractTemplate), 10);
  EXPECT_EQ(Slot(&G::Match), 11);
  // Last, virtual still, so the dispatcher's recording doubles can stand in for it.
  EXPECT_EQ(Slot(&G::DetectBarcode), 12);
}

// A gain code holds two nibbles, and the factor is (1 + high) * (1 + low / 16). For 0x18 that is 2
// * 1.5 = 3, for 0xFF it is 16 * 1.9375 = 31. The cases take each nibble at zero and at its
// maximum. They compare exactly, as the values are sums of powers of two that a float holds
// without rounding.
TEST(QuenbySAGlue, GainFactorsAndCalibrationFactors) {
  const struct {
    uint32_t code;
    float factor;
  } cases[] = {{0x00, 1.0f}, {0xF0, 16.0f}, {0x0F, 1.9375f}, {0xFF, 31.0f}, {0x10, 2.0f}, {0x18, 3.0f}};
  for (const auto& c : cases) EXPECT_EQ(QuenbySAProcessDLL::GainFactor(c.code), c.factor) << c.code;
  QuenbySAProcessDLL glue;
  const EEPROM_SA_Cal_Format_Type cal = Calibration();
  uint32_t version = 77;
  ASSERT_EQ(glue.Init(kW, kH, g_distortion, &cal, nullptr, 0, version), 1);
  // Factor is gain times exposure: code 0x10 gives 2 * 508 = 1016, and code 0x18 gives 3 * 400 =
  // 1200.
  EXPECT_EQ(glue.calFactor[0], 1016.0f);
  EXPECT_EQ(glue.calFactor[1], 1200.0f);
  // Having no model is a valid set-up: Init succeeds, leaves the caller's version alone and keeps
  // both model pointers null.
  EXPECT_EQ(version, 77u);
  EXPECT_EQ(glue.models, nullptr);
  EXPECT_EQ(glue.scoreTables, nullptr);
}

// Init works partly on process-wide state, namely the colour transform's static tables and
// g_pCDCorrection. The test therefore computes the expected tables first, copies them, releases
// them, and only then lets Init build its own.
TEST(QuenbySAGlue, InitSetsUpCorrectionColourTransformAndModel) {
  const EEPROM_SA_Cal_Format_Type cal = Calibration();
  // The colour calibration as the transform makes it from the same inputs.
  const float factors[2] = {1016.0f, 1200.0f};
  ASSERT_EQ(QFXColorTransformINT16::Initialize(cal.Color_Cal, 6, 2, factors), 1u);
  const uint32_t feats = QFXColorTransformINT16::m_nCalFeats;
  // Copies are needed because ReleaseMem below frees the static arrays, and Init fills them again
  // through the same pointers.
  const std::vector<float> ycgcb(QFXColorTransformINT16::m_pYCgCbCal, QFXColorTransformINT16::m_pYCgCbCal + feats);
  const std::vector<int32_t> matrix(QFXColorTransformINT16::m_pRGB2NYCgCr, QFXColorTransformINT16::m_pRGB2NYCgCr + 18);
  QFXColorTransformINT16::ReleaseMem();
  // Clears the matcher's table selection, which is also process-wide, so that nothing chosen by an
  // earlier test is carried into Init.
  TarnicV2_SetScoreTransformTable(0);

  std::vector<unsigned char> model = EMSPM();
  ASSERT_EQ(model.size(), 102228u);
  {
    // The object lives in its own block so that its destructor has run before the checks on the
    // released statics after it.
    QuenbySAProcessDLL glue;
    uint32_t version = 0;
    ASSERT_EQ(glue.Init(kW, kH, g_distortion, &cal, model.data(), static_cast<uint32_t>(model.size()), version), 1);
    EXPECT_EQ(version, 9u);
    ASSERT_NE(glue.models, nullptr);
    ASSERT_NE(glue.scoreTables, nullptr);
    const uint32_t M = glue.modelLength, T = glue.tableLength;
    // Ties the parsed lengths to the file size: 102228 / 3 = 34076 bytes a section, less the
    // 28-byte header leaves 34048 for M + T.
    EXPECT_EQ(3 * (28 + M + T), 102228u);
    // Section k's model and table bytes, in place.
    for (uint32_t k = 0; k < 3; ++k) {
      const unsigned char* s = model.data() + k * (28 + M + T);
      // The parser regroups the file: the model parts of the three sections lie back to back in
      // one buffer, M bytes apart, and the table parts in another, T bytes apart. Code that
      // indexes either one must step by that length and not by the section size.
      EXPECT_EQ(std::memcmp(glue.models + k * M, s + 28, M), 0) << k;
      EXPECT_EQ(std::memcmp(glue.scoreTables + k * T, s + 28 + M, T), 0) << k;
    }
    // The correction has maps for the processed size only.
    ASSERT_NE(glue.cdApi, nullptr);
    std::vector<unsigned char> in(2 * kRaw, 100), out(4 * kGrid, 0);
    EXPECT_EQ(glue.cdApi->CDProcess(in.data(), kRawW, kRawH, 2, out.data(), out.data() + 2 * kGrid, kW, kH), 0);
    // Index 353 is a pixel the correction does write, unlike out[0], which belongs to the border.
    EXPECT_NE(out[kH + 1], 0);
    std::vector<unsigned char> other(4 * (kW + 2) * kH, 0);
    // A width of 282 has no maps. The return value is left unchecked here; what counts is that not
    // one output byte is touched.
    glue.cdApi->CDProcess(in.data(), kRawW, kRawH, 2, other.data(), other.data() + 2 * (kW + 2) * kH, kW + 2, kH);
    EXPECT_EQ(other, std::vector<unsigned char>(other.size(), 0));
    // Has to be an ASSERT: the vectors built next read feats elements from the static array, which
    // would run past its end if Init had made fewer.
    ASSERT_EQ(QFXColorTransformINT16::m_nCalFeats, feats);
    EXPECT_EQ(std::vector<float>(QFXColorTransformINT16::m_pYCgCbCal, QFXColorTransformINT16::m_pYCgCbCal + feats),
              ycgcb);
    EXPECT_EQ(std::vector<int32_t>(QFXColorTransformINT16::m_pRGB2NYCgCr, QFXColorTransformINT16::m_pRGB2NYCgCr + 18),
              matrix);
  }
  // Destroyed with the object: correction and colour tables.
  EXPECT_EQ(g_pCDCorrection, nullptr);
  EXPECT_EQ(QFXColorTransformINT16::m_pYCgCbCal, nullptr);
}

// One fault at a time, put into an image that is otherwise whole. A refusal makes Init return 0,
// unlike an absent model, and must leave nothing half loaded: null pointers, zero lengths and the
// caller's version as it was.
TEST(QuenbySAGlue, DamagedModelsAreRefused) {
  const EEPROM_SA_Cal_Format_Type cal = Calibration();
  struct Case {
    const char* name;
    // Each case gets the description and a copy of its bytes. It either patches the copy directly
    // or changes a field and builds again. The lambdas capture nothing, which is what lets them
    // convert to this function pointer type.
    void (*damage)(ModelImage&, std::vector<unsigned char>&);
  } cases[] = {
      {"second section CRC", [](ModelImage& m, std::vector<unsigned char>& b) { b[28 + m.M + m.T + 28 + 5] ^= 1; }},
      {"version 8 in section 0", [](ModelImage& m, std::vector<unsigned char>& b) { m.version[0] = 8; b = m.Build(); }},
      {"version 8 in section 1", [](ModelImage& m, std::vector<unsigned char>& b) { m.version[1] = 8; b = m.Build(); }},
      {"version 8 in section 2", [](ModelImage& m, std::vector<unsigned char>& b) { m.version[2] = 8; b = m.Build(); }},
      {"unequal model lengths", [](ModelImage& m, std::vector<unsigned char>& b) { m.lengthM[2] = 48; b = m.Build(); }},
      {"one byte short", [](ModelImage&, std::vector<unsigned char>& b) { b.pop_back(); }},
      {"kind word", [](ModelImage& m, std::vector<unsigned char>& b) { b[28 + m.M + m.T + 24] = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelImage m;
    std::vector<unsigned char> bytes = m.Build();
    c.damage(m, bytes);
    QuenbySAProcessDLL glue;
    uint32_t version = 5;
    EXPECT_EQ(glue.Init(kW, kH, g_distortion, &cal, bytes.data(), static_cast<uint32_t>(bytes.size()), version), 0);
    EXPECT_EQ(glue.models, nullptr);
    EXPECT_EQ(glue.scoreTables, nullptr);
    EXPECT_EQ(glue.modelLength, 0u);
    EXPECT_EQ(glue.tableLength, 0u);
    EXPECT_EQ(version, 5u);
  }
  // The model file one byte short of its three sections.
  std::vector<unsigned char> file = EMSPM();
  QuenbySAProcessDLL glue;
  uint32_t version = 0;
  // Calls the parser directly on one object without Init. The failed attempt must not spoil the
  // next one, and ReleaseSpoofModelBuffers has to reset the lengths along with the pointers.
  EXPECT_FALSE(glue.ParseSpoofModel(file.data(), static_cast<uint32_t>(file.size() - 1), version));
  EXPECT_TRUE(glue.ParseSpoofModel(file.data(), static_cast<uint32_t>(file.size()), version));
  EXPECT_EQ(version, 9u);
  glue.ReleaseSpoofModelBuffers();
  EXPECT_EQ(glue.models, nullptr);
  EXPECT_EQ(glue.modelLength, 0u);
}

// Uses an armed allocation failure as a detector. The failure is used up by the first allocation
// that comes along: if the parser made it, the probe afterwards succeeds, and if the parser
// refused earlier, the probe is the one that fails.
TEST(QuenbySAGlue, TableLengthAboveTheLimitIsRefusedBeforeAnyAllocation) {
  for (uint32_t T : {20480u, 20488u}) {
    ModelImage m;
    m.M = 16;
    m.T = T;
    std::vector<unsigned char>& bytes = m.Build();
    // 20481 in the first header, as the limit is on the header's word.
    if (T != 20480) Put32(bytes.data() + 20, 20481);
    QuenbySAProcessDLL glue;
    uint32_t version = 0;
    // Zero means that the very next allocation fails, so nothing that allocates through QFXHeap
    // may come between this line and the parse.
    QFX::testing::FailAllocationAfter(0);
    const bool ok = glue.ParseSpoofModel(bytes.data(), static_cast<uint32_t>(bytes.size()), version);
    // The armed failure is still pending when nothing was allocated.
    void* probe = QFX::AllocZeroed(1, 1);
    // Disarmed before the second parse below, which needs its allocations to succeed.
    QFX::testing::FailAllocationAfter(-1);
    if (T == 20480) {
      EXPECT_FALSE(ok);  // its first allocation failed
      EXPECT_NE(probe, nullptr);
      // 20480 is still within the limit: the same bytes load once memory is available, which shows
      // that the first refusal came from the allocation alone.
      EXPECT_TRUE(glue.ParseSpoofModel(bytes.data(), static_cast<uint32_t>(bytes.size()), version));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(probe, nullptr);
      EXPECT_EQ(glue.models, nullptr);
    }
    QFX::FreeBuffer(probe);
  }
}

// A snapshot of what PreProcess handed to the pipeline. The factors are copied by value during the
// call, so the later checks do not depend on the pointed-to arrays outliving it.
struct Seen {
  ProcDataM data;
  eSpoofData spoof;
  int calls = 0;
  float cal[2] = {}, capture[2] = {};
};
Seen g_seen;

// Stands in for the pipeline. It takes its snapshot before writing results, so the test sees the
// records as PreProcess filled them, and then returns 0, which PreProcess takes as success.
uint32_t Recording(ProcDataM* d, eSpoofData* s) {
  ++g_seen.calls;
  g_seen.data = *d;
  g_seen.spoof = *s;
  std::memcpy(g_seen.cal, d->calibrationFactors, sizeof g_seen.cal);
  std::memcpy(g_seen.capture, d->captureFactors, sizeof g_seen.capture);
  s->featureCount = 855;
  s->rawScore = 0.25f;
  s->score = 321;
  return 0;
}

// The installed pipeline is process-wide, so TearDown has to put nullptr back; otherwise later
// tests that need real features and a real composite would run the recorder. The image buffers can
// be four bytes long because the recorder never reads pixels; the tests compare only their
// addresses.
class GlueRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Seen();
    quenbysa::testing::SetPipeline(Recording);
  }
  void TearDown() override { quenbysa::testing::SetPipeline(nullptr); }
  unsigned char planes[4] = {}, mask[4] = {}, scaled[4] = {}, scaledMask[4] = {}, composite[4] = {};
  float features[1000] = {};
};

TEST_F(GlueRecord, PreProcessFillsThePipelineRecordsInFieldOrder) {
  QuenbySAProcessDLL glue;
  const EEPROM_SA_Cal_Format_Type cal = Calibration();
  std::vector<unsigned char> model = EMSPM();
  uint32_t version = 0;
  ASSERT_EQ(glue.Init(kW, kH, g_distortion, &cal, model.data(), static_cast<uint32_t>(model.size()), version), 1);
  _K600_INTERFACE_CONFIGURATION_TYPE config{};
  config.State1_Dark_Exposure = 0x18;  // gain codes in the dark-exposure words
  config.State1_Exposure = 500;
  config.State2_Dark_Exposure = 0x0F;
  config.State2_Exposure = 200;
  // count works in both directions: it goes in as the room in the feature buffer, 1000 floats, and
  // comes back as the number written, 855.
  uint32_t count = quenbysa::kFeatureRoom;
  // Odd starting values for raw and score: the records must start at 0 and not pick these up, and
  // the pipeline's results must replace them.
  float raw = -9.0f;
  int score = -9;
  ASSERT_EQ(glue.PreProcess(planes, mask, kRawW, kRawH, 2, scaled, scaledMask, kW, kH, 4, composite, 1, &config,
                            reinterpret_cast<unsigned char*>(features), count, &raw, &score),
            1);
  ASSERT_EQ(g_seen.calls, 1);
  const ProcDataM& d = g_seen.data;
  EXPECT_EQ(d.width, kRawW);
  EXPECT_EQ(d.height, kRawH);
  EXPECT_EQ(d.planeCount, 2u);
  // The level count is not among the arguments; PreProcess supplies it itself.
  EXPECT_EQ(d.levelCount, 3u);
  EXPECT_EQ(d.rawPlanes, planes);
  EXPECT_EQ(d.rawMask, mask);
  EXPECT_EQ(d.procWidth, kW);
  EXPECT_EQ(d.procHeight, kH);
  EXPECT_EQ(d.stackPlaneCount, 4u);
  EXPECT_EQ(d.imageStack, scaled);
  EXPECT_EQ(d.procMask, scaledMask);
  EXPECT_EQ(d.compositeImage, composite);
  EXPECT_TRUE(d.spoofEnabled);
  EXPECT_TRUE(d.glueFlag);
  EXPECT_EQ(d.calibrationFactors, glue.calFactor);
  // Capture factors use the same rule as the calibration: 0x18 gives 3 * 500 = 1500, and 0x0F
  // gives 1.9375 * 200 = 387.5.
  EXPECT_EQ(g_seen.capture[0], 1500.0f);
  EXPECT_EQ(g_seen.capture[1], 387.5f);
  EXPECT_EQ(d.models, glue.models);
  const eSpoofData& s = g_seen.spoof;
  EXPECT_EQ(s.features, features);
  EXPECT_EQ(s.featureCount, 1000u);
  EXPECT_EQ(s.rawScore, 0.0f);
  EXPECT_EQ(s.score, 0);
  EXPECT_EQ(s.models, glue.models);
  EXPECT_EQ(s.modelLength, glue.modelLength);
  EXPECT_EQ(s.scoreTables, glue.scoreTables);
  EXPECT_EQ(s.tableLength, static_cast<int32_t>(glue.tableLength));
  // What the pipeline wrote comes back.
  EXPECT_EQ(count, 855u);
  EXPECT_EQ(raw, 0.25f);
  EXPECT_EQ(score, 321);
}

// The argument before the config decides whether spoof detection is wanted. With 1 and no model,
// PreProcess returns 0 before it reaches the pipeline and leaves count alone. With 0 it runs and
// passes null models on.
TEST_F(GlueRecord, WithoutAModelOnlySelectorZeroRuns) {
  QuenbySAProcessDLL glue;
  const EEPROM_SA_Cal_Format_Type cal = Calibration();
  uint32_t version = 0;
  ASSERT_EQ(glue.Init(kW, kH, g_distortion, &cal, nullptr, 0, version), 1);
  _K600_INTERFACE_CONFIGURATION_TYPE config{};
  uint32_t count = 1000;
  float raw = 0;
  int score = 0;
  EXPECT_EQ(glue.PreProcess(planes, mask, kRawW, kRawH, 2, scaled, scaledMask, kW, kH, 4, composite, 1, &config,
                            reinterpret_cast<unsigned char*>(features), count, &raw, &score),
            0);
  EXPECT_EQ(g_seen.calls, 0);
  EXPECT_EQ(count, 1000u);
  EXPECT_EQ(glue.PreProcess(planes, mask, kRawW, kRawH, 2, scaled, scaledMask, kW, kH, 4, composite, 0, &config,
                            reinterpret_cast<unsigned char*>(features), count, &raw, &score),
            1);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_FALSE(g_seen.data.spoofEnabled);
  EXPECT_EQ(g_seen.data.models, nullptr);
  EXPECT_EQ(g_seen.spoof.models, nullptr);
  // A pipeline failure is the call's failure.
  quenbysa::testing::SetPipeline([](ProcDataM*, eSpoofData*) -> uint32_t { return 3; });
  EXPECT_EQ(glue.PreProcess(planes, mask, kRawW, kRawH, 2, scaled, scaledMask, kW, kH, 4, composite, 0, &config,
                            reinterpret_cast<unsigned char*>(features), count, &raw, &score),
            0);
  EXPECT_EQ(glue.PreProcess(planes, mask, kRawW, kRawH, 2, scaled, scaledMask, kW, kH, 4, composite, 0, nullptr,
                            reinterpret_cast<unsigned char*>(features), count, &raw, &score),
            0);
}

// Uses EXPECT because the fatal ASSERT form returns without a value and so cannot be used in a
// function that returns one. After a failed load the test goes on with whatever the image holds
// and is already marked as failed.
msim::Gray Source(const char* name) {
  msim::Gray g;
  std::string error;
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &g, &error)) << error;
  return g;
}

// A synthesised capture as the SA server hands it over: both capture frames less the dark one.
struct SACapture {
  msim::QuenbySACapture raw;
  EEPROM_SA_Cal_Format_Type cal;
  std::vector<unsigned char> planes = std::vector<unsigned char>(2 * kRaw);
  // The order matters: the calibration is made from the binned mask that the capture step fills
  // in. The seed is passed on to the capture's options.
  explicit SACapture(const char* name, uint64_t seed = 5) {
    msim::QuenbySAOptions o;
    o.seed = seed;
    std::string error;
    EXPECT_TRUE(msim::MakeQuenbySACapture(Source(name), o, &raw, &error)) << error;
    EXPECT_TRUE(msim::MakeQuenbySACalibration(raw.binnedMask, &cal, &error)) << error;
    for (int k = 0; k < 2; ++k)
      for (uint32_t i = 0; i < kRaw; ++i) {
        // Plane 2 is the dark frame. The difference is taken as int and negative values become 0;
        // 10 less 14 would otherwise wrap to 252 and turn a dark pixel into a bright one.
        const int v = raw.fullPlane(k)[i] - raw.fullPlane(2)[i];
        planes[k * kRaw + i] = static_cast<unsigned char>(v > 0 ? v : 0);
      }
  }
};

// The object should add nothing of its own to the formation calls except clearing outputs and
// turning the result round: the formation functions return 0 for success, the object returns 1.
// Each output is compared byte for byte with a direct call on the same input.
TEST(QuenbySAGlue, MasksAndCorrectionAreTheFormationsOwn) {
  SACapture c("103_2.tif");
  QuenbySAProcessDLL glue;
  uint32_t version = 0;
  ASSERT_EQ(glue.Init(kW, kH, g_distortion, &c.cal, nullptr, 0, version), 1);

  // The R66 mask of the two planes; the second image and the threshold are not used.
  std::vector<unsigned char> mask(kRaw, 9), expected(kRaw, 9), other(kRaw, 9);
  ASSERT_EQ(MakeR66MaskINT16(c.planes.data(), c.planes.data() + 219648, expected.data(), kRawW, kRawH), 0);
  EXPECT_EQ(glue.CreateMask(c.planes.data(), nullptr, mask.data(), kRawW, kRawH, 0), 1);
  EXPECT_EQ(mask, expected);
  EXPECT_EQ(glue.CreateMask(c.planes.data(), c.planes.data(), other.data(), kRawW, kRawH, 200), 1);
  EXPECT_EQ(other, expected);
  unsigned set = 0;
  for (unsigned char v : mask) set += v;
  // Guards against two empty masks passing as equal.
  EXPECT_GT(set, 20000u);

  std::vector<unsigned char> staticMask(kRaw, 9), expectedStatic(kRaw, 9);
  ASSERT_EQ(MakeR66StaticMaskINT16(expectedStatic.data(), kRawW, kRawH), 0);
  EXPECT_EQ(glue.CreateStaticMask(staticMask.data(), kRawW, kRawH), 1);
  EXPECT_EQ(staticMask, expectedStatic);
  EXPECT_EQ(glue.CreateStaticMask(nullptr, kRawW, kRawH), 0);

  // Scaled and corrected: 394,240 bytes cleared, then the correction's two outputs per plane.
  std::vector<unsigned char> out(4 * kGrid + 1, 0xEE), direct(4 * kGrid, 0);
  ASSERT_EQ(glue.cdApi->CDProcess(c.planes.data(), kRawW, kRawH, 2, direct.data(), direct.data() + 197120, kW, kH), 0);
  EXPECT_EQ(glue.ScaleAndCorrectImages(c.planes.data(), kRawW, kRawH, out.data(), nullptr, kW, kH), 1);
  EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.end() - 1), direct);
  EXPECT_EQ(out.back(), 0xEE);
  EXPECT_EQ(out[0], 0);  // the border the correction never writes

  std::vector<unsigned char> scaled(kGrid + 1, 0xEE), directMask(kGrid, 0);
  ASSERT_EQ(glue.cdApi->CDProcessMask(mask.data(), kRawW, kRawH, directMask.data(), kW, kH), 0);
  EXPECT_EQ(glue.CreateScaledMask(mask.data(), scaled.data(), kRawW, kRawH, kW, kH), 1);
  EXPECT_EQ(std::vector<unsigned char>(scaled.begin(), scaled.end() - 1), directMask);
  EXPECT_EQ(scaled.back(), 0xEE);

  // A correction that fails is not reported; its outputs are left cleared.
  std::vector<unsigned char> small(4 * 100 * 100, 0xEE), smallMask(100 * 100, 0xEE);
  EXPECT_EQ(glue.ScaleAndCorrectImages(c.planes.data(), kRawW, kRawH, small.data(), nullptr, 100, 100), 1);
  EXPECT_EQ(small, std::vector<unsigned char>(small.size(), 0));
  EXPECT_EQ(glue.CreateScaledMask(mask.data(), smallMask.data(), kRawW, kRawH, 100, 100), 1);
  EXPECT_EQ(smallMask, std::vector<unsigned char>(smallMask.size(), 0));
  // The extra arguments select the long overload, which returns 0 here even though the images and
  // sizes are the ones that just worked.
  EXPECT_EQ(glue.ScaleAndCorrectImages(c.planes.data(), kRawW, kRawH, out.data(), nullptr, kW, kH, 500, scaled.data(),
                                       nullptr, nullptr),
            0);

  // The latent flag of the formation's check on the same planes.
  int score = 0;
  bool latent = true;
  ASSERT_EQ(::IsLatent(c.planes.data(), c.planes.data() + kRaw, mask.data(), kRawW, kRawH, &score, &latent), 0u);
  // The object gets only the base pointer and finds the second plane itself, one raw plane further
  // on. Note that 0 means both "not latent" and a refused null input.
  EXPECT_EQ(glue.IsLatent(c.planes.data(), kRawW, kRawH, mask.data()), latent ? 1 : 0);
  EXPECT_EQ(glue.IsLatent(nullptr, kRawW, kRawH, mask.data()), 0);

  uint32_t size = 5;
  // Reports no barcode, and still sets the size to 0 so that the caller does not act on the 5 it
  // held.
  EXPECT_EQ(glue.DetectBarcode(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
}

// Without distortion data no maps exist, yet Init returns 1 and later corrections give cleared
// images. A missing calibration is different: Init returns 0.
TEST(QuenbySAGlue, FailedCorrectionSetUpIsNotReported) {
  const EEPROM_SA_Cal_Format_Type cal = Calibration();
  QuenbySAProcessDLL glue;
  uint32_t version = 0;
  EXPECT_EQ(glue.Init(kW, kH, nullptr, &cal, nullptr, 0, version), 1);
  std::vector<unsigned char> in(2 * kRaw, 90), out(4 * kGrid, 0xEE);
  EXPECT_EQ(glue.ScaleAndCorrectImages(in.data(), kRawW, kRawH, out.data(), nullptr, kW, kH), 1);
  EXPECT_EQ(out, std::vector<unsigned char>(out.size(), 0));
  EXPECT_EQ(glue.Init(kW, kH, g_distortion, nullptr, nullptr, 0, version), 0);
}

// Results of one run, with starting values that reveal untouched fields: features beyond those
// written stay at -7, and the raw score starts at -9.
struct PipelineRun {
  int ok = 0, score = -9;
  uint32_t count = 0;
  float raw = -9.0f;
  std::vector<float> features = std::vector<float>(quenbysa::kFeatureRoom, -7.0f);
  std::vector<unsigned char> composite = std::vector<unsigned char>(kGrid, 0xEE);
};

// Runs the steps in the order they depend on each other: raw mask, correction, scaled mask,
// pipeline, template, match. The pipeline is the real one, and its output must not depend on the
// number of workers.
TEST(QuenbySAGlue, SynthesisedCaptureEndToEnd) {
  SACapture c("105_1.tif");
  std::vector<unsigned char> model = EMSPM();
  QuenbySAProcessDLL glue;
  uint32_t version = 0;
  ASSERT_EQ(glue.Init(kW, kH, g_distortion, &c.cal, model.data(), static_cast<uint32_t>(model.size()), version), 1);
  std::vector<unsigned char> mask(kRaw), scaled(4 * kGrid), scaledMask(kGrid);
  ASSERT_EQ(glue.CreateMask(c.planes.data(), nullptr, mask.data(), kRawW, kRawH, 0), 1);
  ASSERT_EQ(glue.ScaleAndCorrectImages(c.planes.data(), kRawW, kRawH, scaled.data(), nullptr, kW, kH), 1);
  ASSERT_EQ(glue.CreateScaledMask(mask.data(), scaledMask.data(), kRawW, kRawH, kW, kH), 1);
  // The server's capture record: each step's gain in the dark-exposure word.
  _K600_INTERFACE_CONFIGURATION_TYPE config{};
  config.State1_Dark_Exposure = c.cal.Gain_Codes[1];
  config.State1_Exposure = 508;
  config.State2_Dark_Exposure = c.cal.Gain_Codes[2];
  config.State2_Exposure = 508;

  std::vector<PipelineRun> runs;
  for (unsigned workers : {1u, 2u, 4u}) {
    // The pool lasts for one pass of the loop, so each worker count gets a pool of its own.
    Pool pool(workers);
    PipelineRun r;
    r.count = quenbysa::kFeatureRoom;
    r.ok = glue.PreProcess(c.planes.data(), mask.data(), kRawW, kRawH, 2, scaled.data(), scaledMask.data(), kW, kH, 4,
                           r.composite.data(), 1, &config, reinterpret_cast<unsigned char*>(r.features.data()),
                           r.count, &r.raw, &r.score);
    runs.push_back(std::move(r));
  }
  // Taken only after the last push_back, as a growing vector would move its elements and leave the
  // reference dangling.
  PipelineRun& a = runs[0];
  ASSERT_EQ(a.ok, 1);
  EXPECT_EQ(a.count, 855u);
  EXPECT_GE(a.score, 0);
  EXPECT_LE(a.score, 1000);
  EXPECT_TRUE(std::isfinite(a.raw));
  // The first slot after the 855 features is unchanged, so the pipeline stopped at the count it
  // reported although there was room for 1000.
  EXPECT_EQ(a.features[855], -7.0f);
  for (size_t k = 1; k < runs.size(); ++k) {
    EXPECT_EQ(runs[k].ok, 1) << k;
    EXPECT_EQ(runs[k].count, 855u) << k;
    EXPECT_EQ(runs[k].score, a.score) << k;
    EXPECT_EQ(runs[k].raw, a.raw) << k;
    // Compares bit patterns, not values within a tolerance: splitting the work among threads may
    // not change even the rounding.
    EXPECT_EQ(std::memcmp(runs[k].features.data(), a.features.data(), 855 * sizeof(float)), 0) << k;
    EXPECT_EQ(runs[k].composite, a.composite) << k;
  }

  // The composite's template: at least 8 minutiae; it matches itself under the line's table.
  std::vector<unsigned char> templ(2048, 0);
  uint32_t size = 0;
  // size is output only: it goes in as 0 and the call still succeeds, so it cannot tell the
  // extractor how much room there is. The caller has to provide enough, here 2048 bytes.
  ASSERT_EQ(glue.ExtractTemplate(a.composite.data(), kW, kH, scaledMask.data(), templ.data(), size), 1);
  // Checked before byte 29 is read, so that the count is known to lie inside the record.
  ASSERT_GT(size, 30u);
  EXPECT_LE(size, 2048u);
  EXPECT_EQ(std::memcmp(templ.data(), "FMR\0", 4), 0);
  EXPECT_GE(templ[29], 8) << "minutiae of the first view";
  uint32_t score = 0;
  EXPECT_EQ(glue.Match(templ.data(), size, templ.data(), size, &score), 1);
  EXPECT_GT(score, 0u);
  // The sizes reach the adapter: a record cut short is not compared.
  uint32_t cut = 77;
  // A refused comparison also sets the score to 0, so the 77 cannot be mistaken for a result.
  EXPECT_EQ(glue.Match(templ.data(), size - 7, templ.data(), size, &cut), 0);
  EXPECT_EQ(cut, 0u);
  // A blank image yields no template and a size of 0.
  std::vector<unsigned char> blank(kGrid, 200);
  size = 1234;
  // The old 1234 is overwritten on failure too, so a stale size never goes with the template
  // buffer. A null mask is accepted, as the next test shows with a successful extraction.
  EXPECT_EQ(glue.ExtractTemplate(blank.data(), kW, kH, nullptr, templ.data(), size), 0);
  EXPECT_EQ(size, 0u);
}

// The score depends on a table selected for the whole process. It is cleared before Init, so a
// working Match afterwards shows that the object's own set-up selected one.
TEST(QuenbySAGlue, MatchUsesTheLineScoreTable) {
  SACapture c("106_4.tif", 2);
  QuenbySAProcessDLL glue;
  uint32_t version = 0;
  TarnicV2_SetScoreTransformTable(0);
  ASSERT_EQ(glue.Init(kW, kH, g_distortion, &c.cal, nullptr, 0, version), 1);
  std::vector<unsigned char> mask(kRaw), scaled(4 * kGrid), scaledMask(kGrid), composite(kGrid, 0);
  glue.CreateMask(c.planes.data(), nullptr, mask.data(), kRawW, kRawH, 0);
  glue.ScaleAndCorrectImages(c.planes.data(), kRawW, kRawH, scaled.data(), nullptr, kW, kH);
  glue.CreateScaledMask(mask.data(), scaledMask.data(), kRawW, kRawH, kW, kH);
  _K600_INTERFACE_CONFIGURATION_TYPE config{};
  std::vector<float> features(quenbysa::kFeatureRoom);
  uint32_t count = quenbysa::kFeatureRoom;
  float raw = 0;
  int spoof = 0;
  // Selector 0 works without a spoof model and still fills the composite, which is all this test
  // needs for a template.
  ASSERT_EQ(glue.PreProcess(c.planes.data(), mask.data(), kRawW, kRawH, 2, scaled.data(), scaledMask.data(), kW, kH,
                            4, composite.data(), 0, &config, reinterpret_cast<unsigned char*>(features.data()), count,
                            &raw, &spoof),
            1);
  std::vector<unsigned char> templ(2048, 0);
  uint32_t size = 0;
  ASSERT_EQ(glue.ExtractTemplate(composite.data(), kW, kH, nullptr, templ.data(), size), 1);
  uint32_t score = 0;
  ASSERT_EQ(glue.Match(templ.data(), size, templ.data(), size, &score), 1);
  // The same comparison under the R6X table chosen by hand, then under none.
  int calibrated = -1, rawScore = -1;
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(1), 1);
  ASSERT_EQ(TarnicV2_Match(templ.data(), size, templ.data(), size, &calibrated, &rawScore), 1);
  // The object returns the calibrated score, not the raw one that the matcher also reports.
  EXPECT_EQ(score, static_cast<uint32_t>(calibrated));
  TarnicV2_SetScoreTransformTable(0);
  // Match does not select the table again: once another caller clears it, a comparison that worked
  // a moment ago returns 0. Anything that changes the selection therefore affects existing objects
  // too.
  EXPECT_EQ(glue.Match(templ.data(), size, templ.data(), size, &score), 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
