// The B9 interface over generation 10: CalculateMahal, the glue with a recording double of
// the spoof details, the owner's spoof details, its input edges, PadImage and the pool sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/formation/B10Tables.h"
#include "engine/formation/CompositeRecords.h"
#include "engine/formation/QFXB10INT16.h"
#include "engine/imgmath/QFXTimingLog.h"
#include "engine/spoof/B9INT16Imp.h"
#include "engine/spoof/QFXSpoofVeskINT16.h"
#include "engine/tests/scoped_pool.h"
#include "sim/multispectral/multispectral.h"

namespace READER_UNITY_ID {

namespace {

msim::Stack Synth(const std::string& name, int w, int h, int planes, uint64_t seed) {
  msim::Gray src;
  std::string err;
  msim::Stack s;
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &src, &err)) << err;
  msim::StackOptions o;
  o.width = w;
  o.height = h;
  o.planes = planes;
  o.seed = seed;
  EXPECT_TRUE(msim::MakeStack(src, o, &s, &err)) << err;
  return s;
}

TEST(CompositeB10, CalculateMahalOfTheMeans) {
  // Features all zero project to 0: the distance is that of -B under S.
  std::vector<float> f(96, 0.0f);
  float expect = 0;
  for (int j = 0; j < 9; ++j) {
    const float d = static_cast<float>(-Mahal::B[j]);
    expect += static_cast<float>(static_cast<double>(d * d) / Mahal::S[j]);
  }
  EXPECT_FLOAT_EQ(CalculateMahal(reinterpret_cast<unsigned char*>(f.data())), std::sqrt(expect));
  // Only the even positions are read.
  for (int i = 1; i < 96; i += 2) f[i] = 1e6f;
  EXPECT_FLOAT_EQ(CalculateMahal(reinterpret_cast<unsigned char*>(f.data())), std::sqrt(expect));
}

struct Capture {
  msim::Stack s;
  std::vector<uint8_t> image;
  ProcStruct p;
  SpoofOut out;
  explicit Capture(int planes, uint64_t seed = 21, const char* name = "103_2.tif")
      : s(Synth(name, msim::kQuenbyWidth, msim::kQuenbyHeight, planes, seed)), image(s.pixels.size() / planes, 7) {
    p.width = s.width;
    p.height = s.height;
    p.planeCount = planes;
    p.levelCount = 3;
    p.stack = s.pixels.data();
    p.image = image.data();
    p.mask = s.truth.mask.data();
    p.unused[4] = 2;
    out.score = 12345;
  }
};

// What the recording double saw.
struct Seen {
  int calls = 0;
  bool slot0Null = false;
  unsigned slot2Cubes = 0, slot2Planes = 0;
  std::vector<uint8_t> mask;
} g_seen;

uint32_t Recording(QFXQuad<short>** bands, QFXMatrix<unsigned char>* mask, int& score) {
  ++g_seen.calls;
  g_seen.slot0Null = bands[0] == nullptr;
  g_seen.slot2Cubes = bands[2] ? bands[2]->CubeCount() : 0;
  g_seen.slot2Planes = bands[2] && g_seen.slot2Cubes ? bands[2]->cubes[0]->PlaneCount() : 0;
  g_seen.mask.assign(mask->real, mask->real + mask->count);
  score = 777;
  return 0;
}

struct SeamScope {
  explicit SeamScope(b9seam::SpoofDetailsFn f) {
    g_seen = Seen();
    b9seam::testing::SetSpoofDetails(f);
  }
  ~SeamScope() { b9seam::testing::SetSpoofDetails(nullptr); }
};

TEST(B9Interface, GluePatternWithTheRecordingDouble) {
  SeamScope seam(Recording);
  Capture c(4);
  c.p.wantSpoofDetails = 1;
  SpoofOut before = c.out;
  IB9INT16* b9 = IB9INT16::GetInterface();
  ASSERT_NE(b9, nullptr);
  EXPECT_EQ(IB9INT16::GetInterface(), b9);
  EXPECT_EQ(b9->IB9SetProcess(ProcessType_B9), 1u);
  InitLog();
  ASSERT_EQ(b9->IB9Process(&c.p, &c.out), 0u);
  EXPECT_EQ(QFX::testing::TimingLogSites(), 0u);  // generation 10 reports nothing
  EXPECT_EQ(IB9INT16::Destroy(), 1u);
  EXPECT_EQ(IB9INT16::Destroy(), 1u);

  // score by name; every other byte of the record as it was.
  EXPECT_EQ(c.out.score, 777);
  before.score = 777;
  EXPECT_EQ(std::memcmp(&before, &c.out, sizeof(SpoofOut)), 0);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_TRUE(g_seen.slot0Null);
  EXPECT_EQ(g_seen.slot2Cubes, 4u);
  EXPECT_EQ(g_seen.slot2Planes, 6u);
  EXPECT_EQ(g_seen.mask, c.s.truth.mask);

  // The image: generation 10's low bytes, 254 off the finger, and a real composite.
  Config_V1INT16 config(c.p.width, c.p.height, 4, 3, c.p.mask);
  Details_V1INT16 details;
  std::vector<uint8_t> pixels = c.s.pixels;
  {
    QFXB10INT16 b10;
    ASSERT_EQ(b10.Process(pixels.data(), &config, &details), 0u);
  }
  for (size_t i = 0; i < c.image.size(); ++i) {
    ASSERT_EQ(c.image[i], static_cast<uint8_t>(details.output->real[i])) << i;
    if (c.s.truth.mask[i] == 0) {
      ASSERT_EQ(c.image[i], 254) << i;
    }
  }
  details.DestroyYHYL();
  const double composite = std::fabs(msim::RidgeAgreement(c.image.data(), c.s.truth));
  EXPECT_GT(composite, 0.5);

  // Bit-identical for 1, 2 and 4 workers.
  for (unsigned cores : {1u, 2u, 4u}) {
    pooltest::Pool pool(cores);
    Capture d(4);
    ASSERT_EQ(IB9INT16::GetInterface()->IB9Process(&d.p, &d.out), 0u);
    EXPECT_EQ(d.image, c.image) << cores;
    EXPECT_EQ(d.out.score, -1);  // not wanted
    IB9INT16::Destroy();
  }
}

TEST(B9Interface, OwnersSpoofDetails) {
  Capture c(4);
  c.p.wantSpoofDetails = 1;
  IB9INT16* b9 = IB9INT16::GetInterface();
  ASSERT_EQ(b9->IB9Process(&c.p, &c.out), 0u);
  EXPECT_NE(c.out.score, 12345);
  // A dropped plane leaves three cubes: no score, result 0.
  Capture d(4, 22);
  d.p.wantSpoofDetails = 1;
  d.p.droppedPlane = 0;
  const std::vector<uint8_t> original = d.s.pixels;
  ASSERT_EQ(b9->IB9Process(&d.p, &d.out), 0u);
  EXPECT_EQ(d.out.score, -1);
  EXPECT_EQ(d.p.planeCount, 3);
  const size_t plane = original.size() / 4;
  EXPECT_TRUE(std::equal(original.begin() + plane, original.end(), d.s.pixels.begin()));
  // The owner's checks: a record whose level-3 slot is null gives 3 and score -1.
  QFXQuad<short>* slots[3] = {nullptr, nullptr, nullptr};
  QFXMatrix<unsigned char> m;
  m.Init(8, 8, nullptr);
  int score = 5;
  EXPECT_EQ(QFXSpoofVeskINT16::GetSpoofDetails(slots, &m, score), 3u);
  EXPECT_EQ(score, -1);
  IB9INT16::Destroy();
}

uint32_t Failing(QFXQuad<short>**, QFXMatrix<unsigned char>*, int& score) {
  score = 55;  // a failing call's score is never passed on
  return 3;
}

TEST(B9Interface, FailedSpoofDetailsLeaveResultZero) {
  SeamScope seam(Failing);
  Capture c(4);
  c.p.wantSpoofDetails = 1;
  EXPECT_EQ(IB9INT16::GetInterface()->IB9Process(&c.p, &c.out), 0u);
  EXPECT_EQ(c.out.score, -1);
  IB9INT16::Destroy();
}

TEST(B9Interface, InputEdges) {
  SeamScope seam(Recording);
  IB9INT16* b9 = IB9INT16::GetInterface();
  struct Case {
    const char* what;
    void (*edit)(ProcStruct&);
    unsigned rc;
  };
  const Case cases[] = {
      {"0 planes", [](ProcStruct& p) { p.planeCount = 0; }, 3},
      {"12 planes", [](ProcStruct& p) { p.planeCount = 12; }, 3},
      {"no stack", [](ProcStruct& p) { p.stack = nullptr; }, 3},
      {"no image", [](ProcStruct& p) { p.image = nullptr; }, 3},
      {"no mask", [](ProcStruct& p) { p.mask = nullptr; }, 3},
      {"width 0", [](ProcStruct& p) { p.width = 0; }, 3},
      {"drop plane 4 of 4", [](ProcStruct& p) { p.droppedPlane = 4; }, 3},
      {"drop plane -2", [](ProcStruct& p) { p.droppedPlane = -2; }, 3},
      {"side not a multiple of 8", [](ProcStruct& p) { p.width -= 4; }, 4},
  };
  for (const Case& k : cases) {
    Capture c(4);
    c.p.wantSpoofDetails = 1;
    k.edit(c.p);
    const std::vector<uint8_t> stack = c.s.pixels;
    const int planes = c.p.planeCount;
    EXPECT_EQ(b9->IB9Process(&c.p, &c.out), k.rc) << k.what;
    EXPECT_EQ(c.s.pixels, stack) << k.what;
    EXPECT_EQ(c.p.planeCount, planes) << k.what;
    EXPECT_TRUE(std::all_of(c.image.begin(), c.image.end(), [](uint8_t v) { return v == 7; })) << k.what;
    EXPECT_EQ(c.out.score, k.rc == 3 && std::string(k.what).find("drop") == 0 ? -1 : k.rc == 3 ? 12345 : -1)
        << k.what;
  }
  {
    // Dropping the only plane.
    Capture c(1);
    c.p.droppedPlane = 0;
    EXPECT_EQ(b9->IB9Process(&c.p, &c.out), 3u);
    EXPECT_EQ(c.p.planeCount, 1);
  }
  {
    Capture c(11, 23);
    EXPECT_EQ(b9->IB9Process(&c.p, &c.out), 0u);
  }
  {
    // A null SpoofOut with the score wanted: the run completes.
    Capture c(4);
    c.p.wantSpoofDetails = 1;
    EXPECT_EQ(b9->IB9Process(&c.p, nullptr), 0u);
    EXPECT_EQ(c.image[0], 254);
  }
  EXPECT_EQ(b9->IB9SetProcess(ProcessType_1), 0u);
  {
    Capture c(4);
    EXPECT_EQ(b9->IB9Process(&c.p, &c.out), 0u);
  }
  SpoofOut zero;
  zero.score = 0;
  EXPECT_EQ(b9->IB9DeleteSpoofOut(&zero), 1u);
  int major = -1, minor = -1;
  EXPECT_EQ(b9->IB9GetVersion(&major, &minor), 1u);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(b9->IB9ProcessInternal(nullptr, nullptr), 4u);
  IB9INT16::Destroy();
}

TEST(B9Interface, PadImage) {
  // A 3 x 3 source at column 2 of a 4 x 4 output, in a larger buffer to see overruns.
  const short src[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<uint8_t> buf(32, 0xEE);
  EXPECT_EQ(B9INT16Imp::PadImage(buf.data(), src, 4, 4, 3, 3, 2, 0), 1u);
  const uint8_t expect[16] = {1, 1, 1, 2, 1, 1, 4, 5, 1, 1, 7, 8, 1, 1, 1, 1};
  EXPECT_EQ(std::memcmp(buf.data(), expect, 16), 0);
  for (size_t i = 16; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << i;
  // Negative offsets, and the other two source types.
  const float fsrc[4] = {300.7f, 2.9f, 3.1f, -1.0f};
  uint8_t out[4] = {};
  B9INT16Imp::PadImage(out, fsrc, 2, 2, 2, 2, -1, -1);
  EXPECT_EQ(out[0], 0);   // the last source value (-1 truncates to 0)
  EXPECT_EQ(out[1], 44);  // 300 & 255 fills the rest
  const uint8_t bsrc[1] = {9};
  B9INT16Imp::PadImage(out, bsrc, 2, 2, 1, 1, 1, 1);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(out[3], 9);
}

TEST(B9Interface, PoolSizesBeyond31Bits) {
  // A size that does not fit an int leaves the pool alone (the buffer is never touched).
  std::vector<uint8_t> guard(64, 0x5A);
  EXPECT_EQ(IB9INT16::InitMem(guard.data(), 0x80000000ul), 1u);
  IB9INT16* b9 = IB9INT16::GetInterface();
  EXPECT_EQ(b9->IB9InitMem(guard.data(), 0xFFFFFFFFul), 0u);
  for (uint8_t v : guard) EXPECT_EQ(v, 0x5A);
  IB9INT16::Destroy();
}

}  // namespace

}  // namespace READER_UNITY_ID
