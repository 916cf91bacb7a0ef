// What the capture lines make of each of the 80 prints, pinned as digests: the Tellis and the
// Quenby SA pipelines over the real formation (composite planes, spoof features and scores),
// the Tellis mask filter, the template extracted from the print and the scores of two pairs.
// The digests were recorded with the code of commit f514444; the kernels behind these
// outputs have since been made faster and must still give every value bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/formation/CropperImageINT16.h"
#include "engine/formation/MaskFilters.h"
#include "engine/formation/QFXCDCorrectionAPI.h"
#include "engine/imgmath/QFXMorph.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/spoof/ProcINT16Imp.h"
#include "engine/spoof/ProcMINT16Imp.h"
#include "engine/spoof/QFXESpoofPredictINT16.h"
#include "engine/spoof/QFXColorTransformINT16.h"
#include "engine/tests/scoped_pool.h"
#include "engine/tests/spoof/tellis_inputs.h"
#include "sim/multispectral/quenby.h"
#include "sim/multispectral/tellis.h"
#include "testsupport/testdata.h"

namespace READER_UNITY_ID {

namespace {

std::vector<unsigned char> ReadBytes(const std::string& path) {
  std::vector<unsigned char> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    unsigned char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return bytes;
}

// FNV-1a over bytes, chained.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void Add(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  template <class T>
  void Add(const std::vector<T>& v) {
    Add(v.data(), v.size() * sizeof(T));
  }
  void Add(int v) { Add(&v, sizeof v); }
};

struct Expected {
  const char* name;
  uint64_t planes, spoof, mask, templ;
  // Calibrated and raw scores against the next impression and against the next finger.
  int genuine, genuineRaw, impostor, impostorRaw;
};

// Recorded with f514444.
const Expected kExpected[] = {
#include "engine/tests/imageservers/output_digest_table.inc"
};

msim::Gray Source(const std::string& name) {
  msim::Gray src;
  std::string error;
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &src, &error)) << error;
  return src;
}

std::string PrintName(int finger, int impression) {
  return std::to_string(101 + finger) + "_" + std::to_string(1 + impression) + ".tif";
}

class Lines {
 public:
  Lines() {
    const std::vector<unsigned char> tellis = ReadBytes(testsupport::testdataPath("../tools/gen/out/SPM/eSPM_1.bin"));
    EXPECT_EQ(ReadTellisSpoofModel(tellis.data(), tellis.size(), tellisModels_), 0u);
    const std::vector<unsigned char> sa = ReadBytes(testsupport::testdataPath("../tools/gen/out/SPM/eMSPM.bin"));
    EXPECT_EQ(ReadQuenbySASpoofModel(sa.data(), sa.size(), saModels_), 0u);
  }

  // The Tellis line's spoof pipeline (colour statistics, composite, mask processor).
  void Tellis(const msim::Gray& src, uint64_t seed, Digest& planes, Digest& spoof) {
    msim::TellisOptions to;
    to.seed = seed;
    msim::TellisCapture raw;
    std::string err;
    ASSERT_TRUE(msim::MakeTellisCapture(src, to, &raw, &err)) << err;
    msim::StackOptions so;
    so.seed = seed;
    msim::Stack stack;
    ASSERT_TRUE(msim::MakeStack(src, so, &stack, &err)) << err;
    IMaskProcINT16* mp = IMaskProcINT16::GetInterface();
    ASSERT_EQ(mp->Initialize(true, msim::kTellisRawDpi, raw.width, raw.height, msim::kTellisWidth,
                             msim::kTellisHeight),
              0);
    spooftest::TellisInputs in(raw, stack, tellisModels_);
    const int code = static_cast<int>(IProcINT16::GetInterface()->Process(&in.data, &in.spoof));
    IProcINT16::Destroy();
    IMaskProcINT16::Destroy();
    planes.Add(code);
    planes.Add(in.composite);
    spoof.Add(in.spoof.score);
    spoof.Add(static_cast<int>(in.spoof.featureCount));
    spoof.Add(in.features);
  }

  // The Quenby SA line: correction, generation 11 and the SA spoof model.
  void QuenbySA(const msim::Gray& src, uint64_t seed, Digest& planes, Digest& spoof) {
    constexpr int kW = msim::kQuenbyWidth, kH = msim::kQuenbyHeight;
    constexpr int kRawW = msim::kQuenbyRawWidth, kRawH = msim::kQuenbyRawHeight;
    msim::QuenbyOptions o;
    o.seed = seed;
    msim::QuenbyCapture raw;
    std::string error;
    ASSERT_TRUE(msim::MakeQuenbyCapture(src, o, &raw, &error)) << error;
    std::vector<unsigned char> stack(4 * kW * kH, 0), mask(kW * kH, 0);
    IQFXCDCorrectionAPI* cd = GetQFXCDCorrectionAPI();
    int k[2] = {o.model.kr, o.model.ks};
    ASSERT_EQ(cd->CDInit(kW, kH, k), 1);
    ASSERT_EQ(cd->CDProcess(raw.pixels.data(), kRawW, kRawH, 2, stack.data(), stack.data() + 2 * kW * kH, kW, kH), 0);
    ASSERT_EQ(cd->CDProcessMask(raw.mask.data(), kRawW, kRawH, mask.data(), kW, kH), 0);
    const unsigned char white[6] = {150, 180, 160, 140, 170, 150};
    const float gains[2] = {1.5f, 2.0f};
    MCalData cal{white, 6, 2, gains};
    ASSERT_EQ(IProcMINT16::Init(&cal), 1u);
    std::vector<float> features(1000, -9.0f);
    std::vector<unsigned char> composite(kW * kH, 0xEE);
    float calFactors[2] = {1.0f, 1.25f}, capFactors[2] = {2.0f, 2.0f};
    ProcDataM d;
    d.width = kRawW;
    d.height = kRawH;
    d.planeCount = 2;
    d.levelCount = 3;
    d.rawPlanes = raw.pixels.data();
    d.rawMask = raw.mask.data();
    d.procWidth = kW;
    d.procHeight = kH;
    d.stackPlaneCount = 4;
    d.imageStack = stack.data();
    d.procMask = mask.data();
    d.compositeImage = composite.data();
    d.calibrationFactors = calFactors;
    d.captureFactors = capFactors;
    d.spoofEnabled = true;
    eSpoofData s;
    s.features = features.data();
    s.featureCount = 1000;
    s.models = saModels_.models;
    s.modelLength = saModels_.modelLength;
    s.scoreTables = saModels_.tables;
    s.tableLength = static_cast<int32_t>(saModels_.tableLength);
    const int code = static_cast<int>(IProcMINT16::GetInterface()->Process(&d, &s));
    IProcMINT16::Destroy();
    QFXColorTransformINT16::ReleaseMem();
    DestroyQFXCDCorrectionAPI();
    planes.Add(code);
    planes.Add(composite);
    spoof.Add(s.score);
    spoof.Add(static_cast<int>(s.featureCount));
    spoof.Add(features);
  }

 private:
  SpoofModelSet tellisModels_, saModels_;
};

// Hole filling and the Tellis line's mask filter on masks cut from the print: its ridges (a
// mask full of holes) at full size, and its darker part at a quarter.
uint64_t FilteredMasks(const msim::Gray& src) {
  Digest d;
  const unsigned cols = static_cast<unsigned>(src.width), rows = static_cast<unsigned>(src.height);
  for (const auto& [level, factor] : {std::pair{128, 1u}, std::pair{160, 4u}}) {
    std::vector<unsigned char> mask(src.pixels.size());
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = src.pixels[i] < level ? 1 : 0;
    unsigned area = 0;
    const unsigned set = QFXFilterMask(mask.data(), mask.data(), cols, rows, factor, &area);
    d.Add(static_cast<int>(set));
    d.Add(static_cast<int>(area));
    d.Add(mask);
  }
  QFXMatrix<unsigned char> ridges, filled;
  ridges.Init(cols, rows, nullptr);
  filled.Init(cols, rows, nullptr);
  for (unsigned i = 0; i < ridges.count; ++i) ridges.real[i] = src.pixels[i] < 128 ? 1 : 0;
  QFXMorph::Imfillholes(&filled, &ridges);
  d.Add(filled.real, filled.count);
  return d.h;
}

std::vector<unsigned char> Template(const msim::Gray& src) {
  std::vector<unsigned char> out(2048, 0);
  uint32_t size = 0, templ = 0;
  if (TarnicV2_Extract(static_cast<uint32_t>(src.width), static_cast<uint32_t>(src.height), src.pixels.data(),
                       out.data(), &size, &templ) != 1)
    return {};
  out.resize(size);
  return out;
}

// Calibrated and raw score; -2 for a print without a template.
std::pair<int, int> Score(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  int calibrated = -1, raw = -1;
  if (a.empty() || b.empty()) return {-2, -2};
  TarnicV2_Match(a.data(), static_cast<uint32_t>(a.size()), b.data(), static_cast<uint32_t>(b.size()), &calibrated,
                 &raw);
  return {calibrated, raw};
}

constexpr int kFingers = 10, kImpressions = 8, kPrints = kFingers * kImpressions;

// One finger's eight prints a test, so that each finishes well inside the time-out on a small
// loaded machine: the simulated captures behind the two lines take most of the time.
class OutputDigests : public ::testing::TestWithParam<int> {};

TEST_P(OutputDigests, EveryPrintGivesTheRecordedOutputsOnEveryLine) {
  const size_t recorded = sizeof kExpected / sizeof kExpected[0];
  EXPECT_EQ(recorded, static_cast<size_t>(kPrints));
  ASSERT_EQ(TarnicV2_Init(), 1);
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(3), 1);
  pooltest::Pool pool(2);
  Lines lines;
  const int finger = GetParam(), next = (finger + 1) % kFingers;
  // The finger's prints, and the templates of its impressions and of the next finger's, each
  // print's impostor being the same impression of the next finger.
  std::vector<msim::Gray> sources(kImpressions);
  std::vector<std::vector<unsigned char>> own(kImpressions), others(kImpressions);
  for (int k = 0; k < kImpressions; ++k) {
    sources[k] = Source(PrintName(finger, k));
    own[k] = Template(sources[k]);
    others[k] = Template(Source(PrintName(next, k)));
  }
  std::string table;
  for (int k = 0; k < kImpressions; ++k) {
    const int i = finger * kImpressions + k;
    SCOPED_TRACE(PrintName(finger, k));
    Digest planes, spoof, templ;
    lines.Tellis(sources[k], 11 + i, planes, spoof);
    lines.QuenbySA(sources[k], 23 + i, planes, spoof);
    templ.Add(own[k]);
    const auto [genuine, genuineRaw] = Score(own[k], own[(k + 1) % kImpressions]);
    const auto [impostor, impostorRaw] = Score(own[k], others[k]);
    const uint64_t mask = FilteredMasks(sources[k]);
    char row[200];
    std::snprintf(row, sizeof row, "{\"%s\", 0x%016llxull, 0x%016llxull, 0x%016llxull, 0x%016llxull, %d, %d, %d, %d},\n",
                  PrintName(finger, k).c_str(), static_cast<unsigned long long>(planes.h),
                  static_cast<unsigned long long>(spoof.h), static_cast<unsigned long long>(mask),
                  static_cast<unsigned long long>(templ.h), genuine, genuineRaw, impostor, impostorRaw);
    table += row;
    if (static_cast<size_t>(i) >= recorded) continue;
    const Expected& e = kExpected[i];
    EXPECT_EQ(PrintName(finger, k), e.name);
    EXPECT_EQ(planes.h, e.planes) << "composite planes";
    EXPECT_EQ(spoof.h, e.spoof) << "spoof features and scores";
    EXPECT_EQ(mask, e.mask) << "filtered mask";
    EXPECT_EQ(templ.h, e.templ) << "template";
    EXPECT_EQ(genuine, e.genuine) << "genuine score";
    EXPECT_EQ(genuineRaw, e.genuineRaw) << "genuine raw score";
    EXPECT_EQ(impostor, e.impostor) << "impostor score";
    EXPECT_EQ(impostorRaw, e.impostorRaw) << "impostor raw score";
  }
  TarnicV2_SetScoreTransformTable(0);
  TarnicV2_Close();
  if (HasFailure()) std::printf("Outputs of this build for finger %d:\n%s", 101 + finger, table.c_str());
}

INSTANTIATE_TEST_SUITE_P(Fingers, OutputDigests, ::testing::Range(0, kFingers));

}  // namespace

}  // namespace READER_UNITY_ID
