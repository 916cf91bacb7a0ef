// The spoof pipelines over the real image formation, no double behind the seam: a Quenby
// SA capture through the correction, generation 11 and the committed eMSPM.bin on 1, 2 and
// 4 workers; a Quenby capture through the B9 interface with spoof details; a Tellis
// capture with the real mask processor in the pipeline.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/formation/CropperImageINT16.h"
#include "engine/formation/QFXCDCorrectionAPI.h"
#include "engine/spoof/B9INT16Imp.h"
#include "engine/spoof/ProcINT16Imp.h"
#include "engine/spoof/ProcMINT16Imp.h"
#include "engine/spoof/QFXColorTransformINT16.h"
#include "engine/spoof/QFXSpoofVeskINT16.h"
#include "engine/tests/spoof/capture_support.h"
#include "engine/tests/spoof/spoof_test_support.h"
#include "engine/tests/spoof/tellis_inputs.h"
#include "sim/multispectral/quenby.h"
#include "sim/multispectral/tellis.h"

namespace READER_UNITY_ID {

using namespace spooftest;

namespace {

constexpr int kW = msim::kQuenbyWidth, kH = msim::kQuenbyHeight;
constexpr int kRawW = msim::kQuenbyRawWidth, kRawH = msim::kQuenbyRawHeight;

// EXPECT is used because the ASSERT macros return without a value and do not compile in a function
// that returns one. After a failed load the caller still gets an image, with the loader's message
// already reported.
msim::Gray Source(const char* name) {
  msim::Gray src;
  std::string error;
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &src, &error)) << error;
  return src;
}

// A raw Quenby capture and what the glue makes of it with the correction: the four
// corrected site planes (blue of both states, then green) and the corrected mask.
struct QuenbyInput {
  msim::QuenbyCapture raw;
  std::vector<unsigned char> stack = std::vector<unsigned char>(4 * kW * kH, 0);
  std::vector<unsigned char> mask = std::vector<unsigned char>(kW * kH, 0);

  // Making the capture and correcting it both happen here, so a finished QuenbyInput holds the raw
  // and the corrected form of one print. The correction object stays alive afterwards, and the
  // tests destroy it themselves.
  QuenbyInput(const char* name, uint64_t seed) {
    msim::QuenbyOptions o;
    o.seed = seed;
    std::string error;
    EXPECT_TRUE(msim::MakeQuenbyCapture(Source(name), o, &raw, &error)) << error;
    IQFXCDCorrectionAPI* cd = GetQFXCDCorrectionAPI();
    // The correction gets the same kr and ks the capture was made with. Other values would leave
    // the corrected planes out of step with the raw ones.
    int k[2] = {o.model.kr, o.model.ks};
    EXPECT_EQ(cd->CDInit(kW, kH, k), 1);
    // The two raw planes become four site planes, written through two pointers: the first pair at
    // the start of the stack, the second pair 2 * kW * kH bytes further on.
    EXPECT_EQ(cd->CDProcess(raw.pixels.data(), kRawW, kRawH, 2, stack.data(), stack.data() + 2 * kW * kH, kW, kH), 0);
    EXPECT_EQ(cd->CDProcessMask(raw.mask.data(), kRawW, kRawH, mask.data(), kW, kH), 0);
  }
};

// The production formation, watched: how often generation 11 left a level-1 slot filled.
class Watched : public spoofseam::Formation {
 public:
  // The wrapped formation is held by reference and not owned, so it must outlive this object.
  explicit Watched(spoofseam::Formation& p) : p_(p) {}
  int levelOneSlots = 0, b11Calls = 0, correctionCalls = 0;
  unsigned RunB9(unsigned char* s, Config_V1INT16* c, Details_V1INT16* d) override { return p_.RunB9(s, c, d); }
  unsigned RunB11(unsigned char* s, Config_V1INT16* c, Details_V1INT16* d) override {
    ++b11Calls;
    const unsigned r = p_.RunB11(s, c, d);
    // The slot is looked at after the forwarded call, because that call is what could fill it. The
    // comparison adds 1 for a filled slot and 0 for a null one.
    levelOneSlots += d->levelBands[0] != nullptr;
    return r;
  }
  unsigned QualityMap(unsigned char* o, Details_V1INT16* d) override { return p_.QualityMap(o, d); }
  int MakePartialMasks(unsigned char* m, unsigned char* o, int p) override { return p_.MakePartialMasks(m, o, p); }
  int ScaleImageStack(unsigned char* i, unsigned char* o, int n) override { return p_.ScaleImageStack(i, o, n); }
  bool HasCorrection2() override { return p_.HasCorrection2(); }
  bool CDInit2(const unsigned char* m, int Ws, int Hs, int W, int H, const int* r, int p) override {
    ++correctionCalls;
    return p_.CDInit2(m, Ws, Hs, W, H, r, p);
  }
  void CDMakePartialMask2(const unsigned char* m, int W, int H, unsigned char* o, int p) override {
    p_.CDMakePartialMask2(m, W, H, o, p);
  }
  spoofseam::Area GetScaledMapProcessArea(unsigned i) override { return p_.GetScaledMapProcessArea(i); }
  void CDProcessMask2(const unsigned char* s, int Ws, int Hs, unsigned char* d, int W, int H,
                      const spoofseam::Area& a) override {
    p_.CDProcessMask2(s, Ws, Hs, d, W, H, a);
  }
  void CDRelease2() override { p_.CDRelease2(); }

 private:
  spoofseam::Formation& p_;
};

struct SAResult {
  // The presets are values a good run does not give, so a run that wrote nothing cannot pass for a
  // success.
  uint32_t code = 99, count = 0;
  int score = -1;
  std::vector<float> features;
  std::vector<unsigned char> composite;
};

TEST(SpoofOverRealFormation, QuenbySACaptureWithEMSPMOnEveryPoolSize) {
  const unsigned char white[6] = {150, 180, 160, 140, 170, 150};
  const float gains[2] = {1.5f, 2.0f};
  MCalData cal{white, 6, 2, gains};
  // The calibration is set once and serves all three pool sizes. It points at the local arrays,
  // which live until the test ends.
  ASSERT_EQ(IProcMINT16::Init(&cal), 1u);
  SpoofModelSet models;
  const std::vector<unsigned char> file = ReadBytes(SourceDir() + "/tools/gen/out/SPM/eMSPM.bin");
  ASSERT_EQ(ReadQuenbySASpoofModel(file.data(), file.size(), models), 0u);
  QuenbyInput in("104_3.tif", 8);

  std::vector<SAResult> runs;
  for (unsigned workers : {1u, 2u, 4u}) {
    Pool pool(workers);
    SAResult out;
    // Every place starts at -9, which lets the checks below tell written features from untouched
    // ones, also past the end of the 855.
    out.features.assign(1000, -9.0f);
    out.composite.assign(kW * kH, 0xEE);
    // The factors are made anew for each run, so a change made by one run could not reach the
    // next.
    float calFactors[2] = {1.0f, 1.25f}, capFactors[2] = {2.0f, 2.0f};
    ProcDataM d;
    d.width = kRawW;
    d.height = kRawH;
    d.planeCount = 2;
    d.levelCount = 3;
    // Raw pixels go with the raw width, height and 2 planes, the corrected stack with the
    // processed size and 4 planes. Mixing the two sets would make the buffer sizes wrong.
    d.rawPlanes = in.raw.pixels.data();
    d.rawMask = in.raw.mask.data();
    d.procWidth = kW;
    d.procHeight = kH;
    d.stackPlaneCount = 4;
    d.imageStack = in.stack.data();
    d.procMask = in.mask.data();
    d.compositeImage = out.composite.data();
    d.calibrationFactors = calFactors;
    d.captureFactors = capFactors;
    d.spoofEnabled = true;
    eSpoofData s;
    s.features = out.features.data();
    // On input this is the room in the buffer, on return the number of features produced, so it
    // has to be set again before each call.
    s.featureCount = 1000;  // the glue's room
    s.models = models.models;
    s.modelLength = models.modelLength;
    s.scoreTables = models.tables;
    s.tableLength = static_cast<int32_t>(models.tableLength);
    // Current is read before the scope puts w in its place. In the other order w would forward to
    // itself without end.
    Watched w(spoofseam::Current());
    {
      FormationScope scope(&w);
      out.code = IProcMINT16::GetInterface()->Process(&d, &s);
      // The interface is destroyed while the scope still stands, so calls made during its release
      // also reach w, which outlives the scope.
      IProcMINT16::Destroy();
    }
    out.score = s.score;
    out.count = s.featureCount;
    EXPECT_EQ(w.b11Calls, 1) << workers;
    EXPECT_EQ(w.correctionCalls, 1) << workers;
    EXPECT_EQ(w.levelOneSlots, 0) << workers;
    runs.push_back(std::move(out));
  }
  QFXColorTransformINT16::ReleaseMem();

  const SAResult& a = runs[0];
  ASSERT_EQ(a.code, 0u);
  EXPECT_EQ(a.count, 855u);
  EXPECT_GE(a.score, 0);
  EXPECT_LE(a.score, 1000);
  unsigned written = 0;
  // A NaN differs from -9 too and counts as written. The sum shows that all 855 places were
  // filled, and the next check that the place after them was not.
  for (unsigned i = 0; i < 855; ++i) written += a.features[i] != -9.0f;
  EXPECT_EQ(written, 855u);
  EXPECT_EQ(a.features[855], -9.0f);
  // The composite shows the print: both ridges and valleys.
  unsigned dark = 0, light = 0;
  for (unsigned char p : a.composite) {
    // The fill value 0xEE is 238 and would count as light by itself, so an unwritten composite is
    // caught by the dark count.
    dark += p < 100;
    light += p > 150;
  }
  EXPECT_GT(dark, 1000u);
  EXPECT_GT(light, 1000u);
  for (size_t k = 1; k < runs.size(); ++k) {
    EXPECT_EQ(runs[k].code, 0u) << k;
    EXPECT_EQ(runs[k].score, a.score) << k;
    // Comparing bytes makes the runs agree to the last bit and lets equal NaNs pass.
    EXPECT_EQ(std::memcmp(runs[k].features.data(), a.features.data(), 855 * sizeof(float)), 0) << k;
    EXPECT_EQ(runs[k].composite, a.composite) << k;
  }
  DestroyQFXCDCorrectionAPI();
}

// The hook below has no argument for a caller's state, so what it sees is kept in globals. The
// presets -9 and 99 mark a hook that was not called.
int g_detailsCalls = 0, g_detailsScore = -9;
uint32_t g_detailsCode = 99;

// Passes the call on to the real spoof details unchanged and records the count, the code and the
// score, to be compared with what the interface hands out.
uint32_t OwnersDetails(QFXQuad<short>** bands, QFXMatrix<unsigned char>* mask, int& score) {
  ++g_detailsCalls;
  g_detailsCode = QFXSpoofVeskINT16::GetSpoofDetails(bands, mask, score);
  g_detailsScore = score;
  return g_detailsCode;
}

TEST(SpoofOverRealFormation, QuenbyCaptureThroughTheB9InterfaceScores) {
  QuenbyInput in("109_6.tif", 2);
  // The corrected planes and mask already lie in the buffers of in, so the correction object can
  // go before they are used.
  DestroyQFXCDCorrectionAPI();
  std::vector<unsigned char> image(kW * kH, 0);
  ProcStruct p;
  p.width = kW;
  p.height = kH;
  p.planeCount = 4;
  p.levelCount = 3;
  p.stack = in.stack.data();
  p.image = image.data();
  p.mask = in.mask.data();
  p.wantSpoofDetails = 1;
  SpoofOut out;
  // The globals are set again here so that repeating the test in one process starts from the same
  // state.
  g_detailsCalls = 0;
  g_detailsScore = -9;
  g_detailsCode = 99;
  b9seam::testing::SetSpoofDetails(OwnersDetails);
  IB9INT16* b9 = IB9INT16::GetInterface();
  ASSERT_NE(b9, nullptr);
  // The two calls report success differently: IB9SetProcess with 1, IB9Process with 0.
  EXPECT_EQ(b9->IB9SetProcess(ProcessType_B9), 1u);
  const unsigned r = b9->IB9Process(&p, &out);
  IB9INT16::Destroy();
  // The hook is taken out before the ASSERT on r, which leaves the test on failure and would
  // otherwise keep it set for later tests.
  b9seam::testing::SetSpoofDetails(nullptr);
  ASSERT_EQ(r, 0u);
  EXPECT_EQ(g_detailsCalls, 1);
  EXPECT_EQ(g_detailsCode, 0u);
  // The B9 interface's score is the spoof details' score.
  EXPECT_GE(out.score, 1);
  // The lower bound above rules out the preset -9, so equality here means the hook ran and its
  // score was passed through.
  EXPECT_EQ(out.score, g_detailsScore);
}

TEST(SpoofOverRealFormation, TellisCaptureWithTheRealMaskProcessor) {
  const msim::Gray src = Source("102_4.tif");
  std::string err;
  msim::TellisOptions to;
  to.seed = 7;
  msim::TellisCapture raw;
  ASSERT_TRUE(msim::MakeTellisCapture(src, to, &raw, &err)) << err;
  msim::StackOptions so;
  // The stack is made from the same print with the same seed as the raw capture, so both describe
  // one finger.
  so.seed = 7;
  msim::Stack stack;
  ASSERT_TRUE(msim::MakeStack(src, so, &stack, &err)) << err;
  SpoofModelSet models;
  const std::vector<unsigned char> file = ReadBytes(SourceDir() + "/tools/gen/out/SPM/eSPM_1.bin");
  ASSERT_EQ(ReadTellisSpoofModel(file.data(), file.size(), models), 0u);

  // The Tellis glue's sequence: the mask processor set up once for the line's geometry.
  IMaskProcINT16* mp = IMaskProcINT16::GetInterface();
  ASSERT_EQ(mp->Initialize(true, msim::kTellisRawDpi, raw.width, raw.height, msim::kTellisWidth, msim::kTellisHeight),
            0);
  // Builds fresh inputs for each run, so no buffer carries over, and copies the results out
  // because the inputs end with the call. The pipeline is destroyed each time but the mask
  // processor is not, so its set-up serves several runs.
  auto run = [&](std::vector<float>* features, std::vector<unsigned char>* composite, int* score) {
    spooftest::TellisInputs in(raw, stack, models);
    const uint32_t r = IProcINT16::GetInterface()->Process(&in.data, &in.spoof);
    IProcINT16::Destroy();
    *features = in.features;
    *composite = in.composite;
    *score = in.spoof.score;
    return r;
  };
  std::vector<float> f1, f2;
  std::vector<unsigned char> c1, c2;
  int s1 = -9, s2 = -9;
  ASSERT_EQ(run(&f1, &c1, &s1), 0u);
  EXPECT_GE(s1, 0);
  EXPECT_LE(s1, 1000);
  // The mask counts stand at 184-189: the finger and its five partial masks, none empty.
  for (unsigned i = 184; i < 190; ++i) EXPECT_GT(f1[i], 0.0f) << i;
  unsigned finite = 0;
  // Counts the places that were both written and hold a number. The bound of 800 of the 887 leaves
  // room for some NaNs.
  for (float v : f1) finite += v != -9.0f && !std::isnan(v);
  EXPECT_GT(finite, 800u);
  ASSERT_EQ(run(&f2, &c2, &s2), 0u);
  EXPECT_EQ(s2, s1);
  // A float comparison would fail on a NaN even when both runs agree, so the bytes are compared.
  EXPECT_EQ(std::memcmp(f1.data(), f2.data(), 887 * sizeof(float)), 0);
  EXPECT_EQ(c1, c2);
  // Dropping the mask processor also drops its set-up, which is the state the last part of the
  // test needs.
  IMaskProcINT16::Destroy();

  // Without the set-up the mask processor refuses, and the pipeline scores nothing.
  int s3 = -9;
  std::vector<float> f3;
  std::vector<unsigned char> c3;
  EXPECT_NE(run(&f3, &c3, &s3), 0u);
  // The -1 comes from the pipeline's own data, since the lambda copies the score out even when the
  // run fails and so overwrites the preset -9.
  EXPECT_EQ(s3, -1);
  IMaskProcINT16::Destroy();
}

}  // namespace

}  // namespace READER_UNITY_ID
