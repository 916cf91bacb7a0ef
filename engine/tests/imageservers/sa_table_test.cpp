// The Quenby SA acquisition table and presence stack: the default steps, the gains from the
// calibration, slot-to-step mapping, and how the board's frames fill the four planes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/imageservers/veskSIA.h"

namespace READER_UNITY_ID {

namespace {

// A board frame as the controller hands it over: pixels, the step it came from, its LED state.
class Frame : public IImage {
 public:
  Frame(uint32_t w, uint32_t h, uint8_t step, uint32_t led, unsigned char fill)
      : pixels(static_cast<size_t>(w) * h, fill), w(w), h(h), step(step), led(led) {}
  unsigned char* GetImage() const override { return const_cast<unsigned char*>(pixels.data()); }
  uint32_t GetWidth() const override { return w; }
  uint32_t GetHeight() const override { return h; }
  uint32_t GetImageSize() const override { return w * h; }
  uint32_t GetFrameNo() const override { return 0; }
  uint8_t GetAcqIndex() const override { return step; }
  uint32_t GetLEDState() const override { return led; }
  bool IsControlStep() const override { return false; }
  std::vector<unsigned char> pixels;
  uint32_t w, h;
  uint8_t step;
  uint32_t led;
};

constexpr uint32_t kBW = 264, kBH = 208;

TEST(VeskSIATable, DefaultStepsAndGainsFromTheCalibration) {
  struct Row {
    uint16_t exposure, param;
    uint32_t led;
    uint8_t binned;
  };
  const Row expected[14] = {{320, 200, 3, 1},      {320, 200, 4, 1}, {320, 200, 3, 1}, {320, 200, 4, 1},
                            {320, 200, 0x1111, 1}, {508, 200, 0, 0}, {508, 200, 0, 0}, {508, 200, 1, 0},
                            {508, 200, 1, 0},      {508, 200, 4, 0}, {508, 200, 4, 0}, {508, 200, 0, 0},
                            {508, 200, 0, 0},      {508, 200, 0x1112, 0}};
  veskSIA sia;
  ASSERT_EQ(sia.Steps().size(), 14u);
  for (uint16_t i = 0; i < 14; ++i) {
    const Acq_Step& s = sia.Steps()[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.StepIndex, i);
    EXPECT_EQ(s.Gain, 0);
    EXPECT_EQ(s.Param1, expected[i].exposure);
    EXPECT_EQ(s.Param2, expected[i].param);
    EXPECT_EQ(s.LEDState, expected[i].led);
    EXPECT_EQ(s.HalfSize, expected[i].binned);
    EXPECT_EQ(s.Option1 | s.Option2 | s.Option3, 0);
    EXPECT_EQ(std::memcmp(&s, &g_veskDefaultAcqSteps[i], sizeof s), 0);
  }
  ASSERT_TRUE(sia.Update_AcqTable_Gains(0x11, 0x22, 0x33));
  const uint16_t gains[14] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33, 0x22, 0x22, 0};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(sia.Steps()[i].Gain, gains[i]) << i;
  uint32_t size = 0;
  EXPECT_NE(sia.Get_SA_PD_Stack(size), nullptr);
  EXPECT_EQ(size, 219648u);
}

TEST(VeskSIATable, ShortAndMismatchedTables) {
  veskSIA sia;
  // Twelve steps: 0-6 and 11 take their gains, 7-10 stay, and the update reports the gap.
  ASSERT_TRUE(sia.Set_Acq_Sequence(g_veskDefaultAcqSteps, 12));
  EXPECT_FALSE(sia.Update_AcqTable_Gains(0x11, 0x22, 0x33));
  const uint16_t gains[12] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0, 0, 0, 0, 0x22};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(sia.Steps()[i].Gain, gains[i]) << i;

  uint32_t size = 1;
  // Three steps cannot describe four planes: no stack.
  EXPECT_FALSE(sia.Set_Acq_Sequence(g_veskDefaultAcqSteps, 3));
  EXPECT_EQ(sia.Get_SA_PD_Stack(size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(sia.Set_Acq_Sequence(nullptr, 14));
  EXPECT_FALSE(sia.Set_Acq_Sequence(g_veskDefaultAcqSteps, -1));
  EXPECT_TRUE(sia.Steps().empty());

  // Full-size step 0 with a binned step 2: no stack, every frame refused.
  Acq_Step table[14];
  std::memcpy(table, g_veskDefaultAcqSteps, sizeof table);
  for (int i = 0; i < 4; ++i) table[i].HalfSize = 0;
  table[2].HalfSize = 1;
  EXPECT_FALSE(sia.Set_Acq_Sequence(table, 14));
  EXPECT_EQ(sia.Get_SA_PD_Stack(size), nullptr);
  EXPECT_EQ(sia.Get_SA_Image(0), nullptr);
  for (uint8_t step : {0, 2, 4, 6}) {
    Frame f(528, 416, step, 3, 7);
    EXPECT_FALSE(sia.Set_SA_Image(&f)) << int(step);
  }
  Frame small(kBW, kBH, 2, 3, 7);
  EXPECT_FALSE(sia.Set_SA_Image(&small));
  EXPECT_FALSE(sia.HasValidPDStack());

  // All four full size: the 528 x 416 stack.
  table[2].HalfSize = 0;
  ASSERT_TRUE(sia.Set_Acq_Sequence(table, 14));
  EXPECT_NE(sia.Get_SA_PD_Stack(size), nullptr);
  EXPECT_EQ(size, 878592u);
  EXPECT_EQ(sia.Width(), 528u);
  EXPECT_EQ(sia.Height(), 416u);
  EXPECT_EQ(sia.Get_SA_Image(3), sia.Get_SA_PD_Stack(size) + 3 * 528 * 416);
}

TEST(VeskSIATable, SlotsMapToSteps) {
  veskSIA sia;
  const uint32_t expected[10] = {vesk::kNoStep, 6, 8, vesk::kNoStep, vesk::kNoStep,
                                 vesk::kNoStep, 0, 10, vesk::kNoStep, vesk::kNoStep};
  for (uint32_t slot = 0; slot < 10; ++slot)
    EXPECT_EQ(sia.Get_SA_Index(static_cast<_K600_IMAGE_TYPE>(slot)), expected[slot]) << slot;
  EXPECT_EQ(sia.Get_SA_Index(static_cast<_K600_IMAGE_TYPE>(0xFFFFFFFFu)), 0xFFFFFFFFu);
}

TEST(VeskSIATable, BoardFramesFillTheStack) {
  veskSIA sia;
  uint32_t size = 0;
  unsigned char* stack = sia.Get_SA_PD_Stack(size);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(sia.Get_SA_Image(4), nullptr);
  EXPECT_EQ(sia.Get_SA_Image(255), nullptr);

  // Round of presence frames: steps 0..3 go to their planes; step 1 (dark) sets ready.
  for (uint8_t step = 0; step < 3; ++step) {
    Frame f(kBW, kBH, step, step % 2 ? 4 : 3, static_cast<unsigned char>(10 + step));
    ASSERT_TRUE(sia.Set_SA_Image(&f));
    EXPECT_EQ(sia.Ready(), step == 1) << int(step);
    EXPECT_EQ(sia.Get_SA_Image(step)[0], 10 + step);
    EXPECT_EQ(sia.Get_SA_Image(step)[kBW * kBH - 1], 10 + step);
    EXPECT_EQ(sia.PlaneSize(step), kBW * kBH);
  }
  EXPECT_FALSE(sia.HasValidPDStack());
  // A control step stores nothing and clears ready.
  {
    Frame d(kBW, kBH, 1, 4, 99);
    ASSERT_TRUE(sia.Set_SA_Image(&d));
    Frame c(kBW, kBH, 4, 0x1111, 55);
    EXPECT_TRUE(sia.Set_SA_Image(&c));
    EXPECT_FALSE(sia.Ready());
  }
  // A frame of the wrong size: refused, the stack as it was.
  const std::vector<unsigned char> before(stack, stack + size);
  Frame wrong(kBW, kBH - 2, 3, 4, 77);
  EXPECT_FALSE(sia.Set_SA_Image(&wrong));
  EXPECT_EQ(std::vector<unsigned char>(stack, stack + size), before);
  EXPECT_FALSE(sia.Set_SA_Image(nullptr));
  // Step 3 (dark) completes the stack.
  Frame last(kBW, kBH, 3, 4, 13);
  ASSERT_TRUE(sia.Set_SA_Image(&last));
  EXPECT_TRUE(sia.Ready());
  EXPECT_TRUE(sia.HasValidPDStack());
  EXPECT_EQ(stack[3 * kBW * kBH], 13);

  // Invalidated: nothing valid until all four planes come again; ready is left alone.
  sia.Invalidate_PD_Stack();
  EXPECT_TRUE(sia.Ready());
  EXPECT_FALSE(sia.HasValidPDStack());
  EXPECT_EQ(std::vector<unsigned char>(stack, stack + size), std::vector<unsigned char>(size, 0));
  for (uint8_t step = 0; step < 4; ++step) {
    EXPECT_FALSE(sia.HasValidPDStack());
    Frame f(kBW, kBH, step, step % 2 ? 4 : 3, 1);
    ASSERT_TRUE(sia.Set_SA_Image(&f));
  }
  EXPECT_TRUE(sia.HasValidPDStack());

  EXPECT_TRUE(sia.Clear());
  EXPECT_EQ(sia.Get_SA_PD_Stack(size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(sia.Ready());
  EXPECT_FALSE(sia.HasValidPDStack());
}

TEST(VeskSIATable, ImageCntAnswersItsOwnGeometry) {
  ImageCnt img(20, 10, 7);
  const IImage& i = img;
  ASSERT_NE(i.GetImage(), nullptr);
  EXPECT_EQ(i.GetWidth(), 20u);
  EXPECT_EQ(i.GetHeight(), 10u);
  EXPECT_EQ(i.GetImageSize(), 200u);
  EXPECT_EQ(i.GetFrameNo(), 0u);
  EXPECT_EQ(i.GetAcqIndex(), 7);
  EXPECT_EQ(i.GetLEDState(), 0u);
  EXPECT_FALSE(i.IsControlStep());
  EXPECT_EQ(i.GetImage()[199], 0);
  // As a board frame of step 7 it is accepted and not stored.
  veskSIA sia;
  EXPECT_TRUE(sia.Set_SA_Image(&img));
}

}  // namespace

}  // namespace READER_UNITY_ID
