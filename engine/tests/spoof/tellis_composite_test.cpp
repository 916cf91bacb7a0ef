// The Tellis spoof pipeline over the real generation-9 composite: a synthesised raw capture
// and stack, the committed eSPM_1.bin, and the partial masks from the mask double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/spoof/ProcINT16Imp.h"
#include "engine/tests/spoof/capture_support.h"
#include "engine/tests/spoof/spoof_test_support.h"
#include "engine/tests/spoof/tellis_inputs.h"
#include "sim/multispectral/multispectral.h"
#include "sim/multispectral/tellis.h"

namespace READER_UNITY_ID {

using namespace spooftest;

namespace {

// The real composite behind the double's masks; the records as the composite left them.
class RealB9 : public FakeFormation {
 public:
  int levelOneSlots = 0;
  unsigned RunB9(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details) override {
    ++b9Calls;
    const unsigned r = spoofseam::ProductionRunB9(stack, config, details);
    levelOneSlots += details->levelBands[0] != nullptr;
    return r;
  }
};

struct Result {
  uint32_t code = 99;
  int score = -1;
  std::vector<float> features;
  std::vector<unsigned char> composite;
};

Result RunCapture(uint64_t seed) {
  msim::Gray src;
  std::string err;
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath("102_4.tif"), &src, &err)) << err;
  msim::TellisOptions to;
  to.seed = seed;
  msim::TellisCapture raw;
  EXPECT_TRUE(msim::MakeTellisCapture(src, to, &raw, &err)) << err;
  msim::StackOptions so;
  so.seed = seed;
  msim::Stack stack;
  EXPECT_TRUE(msim::MakeStack(src, so, &stack, &err)) << err;

  SpoofModelSet models;
  const std::vector<unsigned char> file = ReadBytes(SourceDir() + "/tools/gen/out/SPM/eSPM_1.bin");
  EXPECT_EQ(ReadTellisSpoofModel(file.data(), file.size(), models), 0u);

  spooftest::TellisInputs in(raw, stack, models);

  RealB9 f;
  f.rawWidth = raw.width;
  f.rawHeight = raw.height;
  f.procWidth = stack.width;
  f.procHeight = stack.height;
  FormationScope scope(&f);
  Result out;
  out.code = IProcINT16::GetInterface()->Process(&in.data, &in.spoof);
  IProcINT16::Destroy();
  out.score = in.spoof.score;
  out.features = in.features;
  out.composite = in.composite;
  EXPECT_EQ(f.levelOneSlots, 0);
  return out;
}

TEST(TellisComposite, CaptureScoresTheSameEveryRun) {
  const Result a = RunCapture(7);
  ASSERT_EQ(a.code, 0u);
  EXPECT_GE(a.score, 0);
  EXPECT_LE(a.score, 1000);
  unsigned finite = 0;
  for (float v : a.features) finite += v != -9.0f && !std::isnan(v);
  EXPECT_GT(finite, 800u);
  // The composite frame holds a print: grey levels of both ridges and valleys.
  unsigned dark = 0, light = 0;
  for (unsigned char p : a.composite) {
    dark += p < 100;
    light += p > 150;
  }
  EXPECT_GT(dark, 1000u);
  EXPECT_GT(light, 1000u);
  const Result b = RunCapture(7);
  EXPECT_EQ(b.score, a.score);
  EXPECT_EQ(std::memcmp(a.features.data(), b.features.data(), 887 * sizeof(float)), 0);
  EXPECT_EQ(a.composite, b.composite);
}

}  // namespace

}  // namespace READER_UNITY_ID
