// The flat B9 entries: generation 9 on one stack, the version and memory functions on pool 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formation/B9Flat.h"
#include "engine/formation/CompositeRecords.h"
#include "engine/formation/QFXB9INT16.h"
#include "engine/imgmath/QFXHeap.h"
#include "engine/runtime/QNMemoryManager.h"
#include "sim/multispectral/multispectral.h"

namespace READER_UNITY_ID {

namespace {

msim::Stack Synth(int planes) {
  msim::Gray src;
  std::string err;
  msim::Stack s;
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath("106_6.tif"), &src, &err)) << err;
  msim::StackOptions o;
  o.width = msim::kQuenbyWidth;
  o.height = msim::kQuenbyHeight;
  o.planes = planes;
  o.seed = 31;
  EXPECT_TRUE(msim::MakeStack(src, o, &s, &err)) << err;
  return s;
}

ProcStruct Proc(msim::Stack& s, std::vector<uint8_t>& image, unsigned char* mask) {
  ProcStruct p;
  p.width = s.width;
  p.height = s.height;
  p.planeCount = s.planes;
  p.levelCount = 3;
  p.stack = s.pixels.data();
  p.image = image.data();
  p.mask = mask;
  return p;
}

TEST(B9Flat, ProcessRunsGenerationNine) {
  msim::Stack s = Synth(4);
  const size_t n = static_cast<size_t>(s.width) * s.height;
  std::vector<uint8_t> image(n, 7);
  ProcStruct p = Proc(s, image, s.truth.mask.data());
  SpoofOut so;
  EXPECT_EQ(B9::IB9Process_B9(&p, &so), 1u);
  EXPECT_EQ(so.score, -1);  // not touched

  // The same run through the processor: the image is the output's low bytes.
  Config_V1INT16 config(s.width, s.height, 4, 3, s.truth.mask.data());
  Details_V1INT16 d;
  std::vector<uint8_t> px = s.pixels;
  {
    QFXB9INT16 b9;
    ASSERT_EQ(b9.Process(px.data(), &config, &d), 0u);
  }
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(image[i], static_cast<uint8_t>(d.output->real[i])) << i;
  d.DestroyYHYL();

  // A null mask makes the whole frame finger: the same image as a mask of ones.
  std::vector<uint8_t> ones(n, 1), a(n), b(n);
  ProcStruct pn = Proc(s, a, nullptr), po = Proc(s, b, ones.data());
  EXPECT_EQ(B9::IB9Process_B9(&pn, nullptr), 1u);
  EXPECT_EQ(B9::IB9Process_B9(&po, nullptr), 1u);
  EXPECT_EQ(a, b);
}

TEST(B9Flat, InvalidInputAndFailedRuns) {
  msim::Stack s = Synth(4);
  const size_t n = static_cast<size_t>(s.width) * s.height;
  std::vector<uint8_t> image(n, 7);
  for (int planes : {0, 12, -1}) {
    ProcStruct p = Proc(s, image, nullptr);
    p.planeCount = planes;
    EXPECT_EQ(B9::IB9Process_B9(&p, nullptr), 0xFFFFFFFFu) << planes;
  }
  ProcStruct p = Proc(s, image, nullptr);
  p.stack = nullptr;
  EXPECT_EQ(B9::IB9Process_B9(&p, nullptr), 0xFFFFFFFFu);
  p = Proc(s, image, nullptr);
  p.image = nullptr;
  EXPECT_EQ(B9::IB9Process_B9(&p, nullptr), 0xFFFFFFFFu);
  p = Proc(s, image, nullptr);
  p.width = 0;
  EXPECT_EQ(B9::IB9Process_B9(&p, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(B9::IB9Process_B9(nullptr, nullptr), 0xFFFFFFFFu);
  for (uint8_t v : image) ASSERT_EQ(v, 7);
  // A size the composite refuses: result 0, and with no output made the image stays.
  p = Proc(s, image, nullptr);
  p.width = 44;
  EXPECT_EQ(B9::IB9Process_B9(&p, nullptr), 0u);
  for (uint8_t v : image) ASSERT_EQ(v, 7);
  // A later stage failing (an allocation after stage 1): result 0 and the image is the
  // output as the failed run left it, zero where nothing was written.
  p = Proc(s, image, nullptr);
  QFX::testing::FailAllocationAfter(8);
  EXPECT_EQ(B9::IB9Process_B9(&p, nullptr), 0u);
  QFX::testing::FailAllocationAfter(-1);
  for (uint8_t v : image) ASSERT_EQ(v, 0);
  // Eleven planes are accepted.
  msim::Stack s11 = Synth(11);
  ProcStruct p11 = Proc(s11, image, s11.truth.mask.data());
  EXPECT_EQ(B9::IB9Process_B9(&p11, nullptr), 1u);
}

TEST(B9Flat, VersionsAndMemory) {
  unsigned major = 0, minor = 0, version = 0;
  EXPECT_EQ(B9::GetVer_B9(&major, &minor), 0u);
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(minor, 1u);
  EXPECT_EQ(B9::GetProcessingVersion_B9(&version), 0u);
  EXPECT_EQ(version, 2u);
  unsigned long required = 1, other = 1;
  EXPECT_EQ(B9::SetMemConfig_B9(640, 480, 4, 9, 9, &required, &other), 0u);
  EXPECT_EQ(required, 18432000ul);
  EXPECT_EQ(other, 0ul);
  EXPECT_EQ(B9::SetMemConfig_B9(8192, 8192, 11, 0, 0, &required, &other), 0u);
  EXPECT_EQ(required, 11072962560ul);  // not wrapped to 32 bits
  EXPECT_EQ(B9::PadImage_B9(nullptr, nullptr, 1, 2, 3, 4, 5, 6), 0u);
  EXPECT_EQ(B9::B9UnitTest_B9(), 0u);

  B9::Close_B9();
  alignas(16) static unsigned char pool[4096];
  EXPECT_EQ(B9::InitMem_B9(pool, sizeof pool, nullptr, 0), 0u);
  EXPECT_EQ(B9::GetCurrentMemory_B9(), 0u);
  EXPECT_EQ(B9::GetPeakMemory_B9(), 0u);
  char text[256] = {};
  EXPECT_EQ(B9::QueryMem_B9(text, sizeof text), 0u);
  EXPECT_EQ(B9::Close_B9(), 1u);
  // A size beyond 31 bits leaves the pool as it was: uninitialised, so it takes a buffer.
  EXPECT_EQ(B9::InitMem_B9(pool, 0x80000000ul, nullptr, 0), 0u);
  EXPECT_TRUE(QN::IMemMgr::GetMemoryManager(0)->Init(pool, sizeof pool));
  EXPECT_EQ(B9::Close_B9(), 1u);
  EXPECT_EQ(B9::Initialize_B9(pool, sizeof pool), 0u);
  EXPECT_FALSE(QN::IMemMgr::GetMemoryManager(0)->Init(pool, sizeof pool));  // already taken
  EXPECT_EQ(B9::Close_B9(), 1u);
}

}  // namespace

}  // namespace READER_UNITY_ID
