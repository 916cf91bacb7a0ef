// The R70 camera on the simulated imager: detection, soft reset and register load, image
// size, exposure and gain, boresight, video on and off, the stubs.
#include <chrono>

#include "engine/tests/usb/camera_fixture.h"

namespace READER_UNITY_ID {

namespace {

using cameratest::CameraTest;
using Pairs = std::vector<std::pair<int, int>>;

// Follows the R70 camera's register traffic on a simulated imager, from identification through
// soft reset and load to the calls made on a running camera. Expected sequences are put together
// with Cat from shared lists, because the load and the three stored targets turn up in several
// places. Refusals are planted at chosen registers, and the number of writes then shows how far a
// sequence got. Where one camera serves several cases, the access record is cleared between them.
class R70CameraTest : public CameraTest {
 protected:
  R70Camera& r70() { return static_cast<R70Camera&>(cam()); }
};

// The 18 writes of the load, in order. The failure counts use the positions: 0x11 is fifth, and
// 0x13 occurs once.
const Pairs kInitList = {{0x00, 0x70}, {0x08, 0x01}, {0x09, 0x00}, {0x10, 0xD0}, {0x11, 0x00}, {0x0D, 0x61},
                         {0x14, 0x20}, {0x12, 0x11}, {0x13, 0xCD}, {0x15, 0x00}, {0x67, 0x03}, {0x0E, 0x00},
                         {0x4D, 0x50}, {0x24, 0x80}, {0x25, 0x80}, {0x26, 0xA6}, {0x30, 0x90}, {0x31, 0x70}};
// The load already holds these three, and every successful switch of the automatic control, on or
// off, writes them again at its end.
const Pairs kStoredTargets = {{0x24, 0x80}, {0x25, 0x80}, {0x26, 0xA6}};

// The first list is taken by value, so the shared constants stay unchanged.
Pairs Cat(Pairs a, const Pairs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(R70CameraTest, DetectionResetsLoadsSizesAndStartsAutomaticControl) {
  Open(true);
  ASSERT_TRUE(cam().Camera_Detect());
  EXPECT_EQ(r70().ImagerAddr(), 0x42);
  const auto acc = imager->accesses();
  ASSERT_GE(acc.size(), 4u);
  // Both identification registers are read before the first write, so nothing is reset until the
  // imager is known.
  EXPECT_TRUE(!acc[0].write && acc[0].reg == 0x0A && !acc[1].write && acc[1].reg == 0x0B);
  EXPECT_TRUE(acc[2].write && acc[2].reg == 0x12 && acc[2].value == 0x80);
  // The load starts no sooner than 250 ms after the reset write.
  EXPECT_GE(acc[3].at - acc[2].at, std::chrono::milliseconds(250));
  for (const auto& a : acc) EXPECT_EQ(a.address, 0x42);
  // 0x12 is written twice, 0x80 for the reset and 0x11 in the load. The size follows as 416 / 2 -
  // 1 = 207 and 528 / 4 = 132, then automatic control with the 0x14 value that gain 16 without the
  // flag gives.
  EXPECT_EQ(Written(), Cat(Cat(Cat({{0x12, 0x80}}, kInitList), {{0x1A, 207}, {0x18, 132}, {0x14, 0x30}, {0x13, 0xCD}}),
                           kStoredTargets));
  EXPECT_EQ(log().Count("R70Camera::Camera_Detect -- <END> --"), 1);
  EXPECT_EQ(log().Count("Set_ImageSize: TWI Writes"), 1);
}

TEST_F(R70CameraTest, DetectionFailuresAreLoggedAndStop) {
  // The order counts: the check on the Init_Camera text below compares with ResetRefused, so
  // faults inside the initialization must stand from there on.
  enum Fault { NoImager, VerRefused, WrongVer, ResetRefused, LoadRefused, SizeRefused, ClosingAutoRefused };
  const struct {
    Fault fault;
    bool detected;
    const char* error;
    size_t writes;
  } cases[] = {
      {NoImager, false, "R70Camera::Camera_Detect: TWI Read PID failed!", 0},
      {VerRefused, false, "R70Camera::Camera_Detect: TWI Read Ver failed!", 0},
      {WrongVer, false, "R70Camera::Camera_Detect: PID or Ver not correct!", 0},
      {ResetRefused, false, "R70Camera::Init_Camera -- Soft Reset Failed", 1},
      {LoadRefused, false, "R70Camera::Init_Camera -- Initialization Register Load Failed", 1 + 5},
      {SizeRefused, false, "R70Camera::Init_Camera -- Set Image Size Failed", 1 + 18 + 1},
      // The closing automatic control does not decide the result.
      {ClosingAutoRefused, true, "R70Camera::EnableAECAGC -- TWI_Write Failed (AGC ON, AEC ON,)", 1 + 18 + 2 + 2},
  };
  for (const auto& c : cases) {
    Open(true, c.fault != NoImager);
    if (c.fault == VerRefused) imager->failRead(0x0B);
    if (c.fault == WrongVer) imager->set(0x0B, 0x22);
    if (c.fault == ResetRefused) imager->failWrite(0x12);
    if (c.fault == LoadRefused) imager->failWrite(0x11);
    if (c.fault == SizeRefused) imager->failWrite(0x1A);
    // The load writes 0x13 once, so it takes the second write to hit the closing automatic
    // control.
    if (c.fault == ClosingAutoRefused) imager->failWrite(0x13, 2);
    EXPECT_EQ(cam().Camera_Detect(), c.detected) << c.fault;
    EXPECT_EQ(log().Count(c.error), 1) << c.fault;
    EXPECT_EQ(log().Count("R70Camera::Camera_Detect: Init_Camera failed!"),
              c.fault >= ResetRefused && !c.detected ? 1 : 0)
        << c.fault;
    EXPECT_EQ(imager->writes().size(), c.writes) << c.fault;
  }
}

// Rows are written as half less one, columns as a quarter: 416 gives 207, 640 gives 160. Rows of 0
// or 481 are skipped without failing the call, whereas 641 columns fails it after the rows went
// out.
TEST_F(R70CameraTest, ImageSizeHalvesRowsAndQuartersColumns) {
  Detected(true);
  const struct {
    unsigned rows, cols;
    bool ok;
    Pairs writes;
  } cases[] = {
      {416, 528, true, {{0x1A, 207}, {0x18, 132}}},
      {0, 528, true, {{0x18, 132}}},
      {481, 640, true, {{0x18, 160}}},
      {416, 641, false, {{0x1A, 207}}},
  };
  for (const auto& c : cases) {
    imager->clearAccesses();
    EXPECT_EQ(r70().Set_ImageSize(c.rows, c.cols), c.ok) << c.rows << "x" << c.cols;
    EXPECT_EQ(Written(), c.writes) << c.rows << "x" << c.cols;
  }
  // Still the size set at detection, although 640 columns were written in between.
  EXPECT_EQ(cam().GetNumRows(), 416u);
  EXPECT_EQ(cam().GetNumCols(), 528u);
}

TEST_F(R70CameraTest, AutomaticExposureAndGainOnOrOffWithTheStoredValues) {
  Detected(true);
  const char* kBadGain = "R70Camera::EnableAECAGC -- Invalid Parameter (maxgain)";
  const struct {
    bool enable;
    int gain;
    bool flag;
    bool ok;
    Pairs writes;
  } cases[] = {
      {false, 3, true, true, Cat({{0x13, 0xC0}, {0x00, 0x54}, {0x08, 0x01}, {0x10, 0x00}, {0x14, 0xC0}}, kStoredTargets)},
      {true, 32, true, true, Cat({{0x14, 0xC0}, {0x13, 0xCD}}, kStoredTargets)},
      {true, 2, false, true, Cat({{0x14, 0x00}, {0x13, 0xCD}}, kStoredTargets)},
      {true, 8, true, true, Cat({{0x14, 0xA0}, {0x13, 0xCD}}, kStoredTargets)},
      {true, 3, false, false, {}},
      {true, 6, false, false, {}},
      {true, 64, false, false, {}},
  };
  for (const auto& c : cases) {
    imager->clearAccesses();
    log().Clear();
    EXPECT_EQ(cam().EnableAECAGC(c.enable, c.gain, c.flag), c.ok) << c.gain;
    EXPECT_EQ(Written(), c.writes) << c.gain;
    EXPECT_EQ(log().Count(kBadGain), c.ok ? 0 : 1) << c.gain;
    EXPECT_EQ(log().Count("R70Camera::EnableAECAGC -- <END> --"), c.ok ? 1 : 0) << c.gain;
  }
  // A refused write ends the sequence with its text; the writes before it stay.
  imager->failWrite(0x25);
  imager->clearAccesses();
  EXPECT_FALSE(cam().EnableAECAGC(true, 16, false));
  EXPECT_EQ(Written(), (Pairs{{0x14, 0x30}, {0x13, 0xCD}, {0x24, 0x80}, {0x25, 0x80}}));  // the last refused
  EXPECT_EQ(log().Count("R70Camera::EnableAECAGC -- TWI_Write Failed (cAEB)"), 1);
}

TEST_F(R70CameraTest, ManualControlWritesBytesOfAnyValue) {
  Detected(true);
  ASSERT_TRUE(cam().Manual_Control(0x1234, 0x01FF));
  // The exposure is split into high byte 0x12 and low byte 0x34, and of gain 0x01FF the low byte
  // 0xFF is kept; neither value is range-checked.
  EXPECT_EQ(Written(), (Pairs{{0x13, 0xC0}, {0x00, 0xFF}, {0x08, 0x12}, {0x10, 0x34}, {0x14, 0xC0}}));
  imager->failWrite(0x10);
  imager->clearAccesses();
  EXPECT_FALSE(cam().Manual_Control(1, 2));
  EXPECT_EQ(Written().size(), 4u);  // the last refused
  EXPECT_EQ(log().Count("R70Camera::Manual_Control -- TWI_Write Failed ( exp LSB)"), 1);
  // Off again restores the stored manual values, not the last ones.
  imager->clearAccesses();
  // This sequence writes 0x10 as well and must succeed, so the refusal planted above applies to a
  // single write.
  ASSERT_TRUE(cam().EnableAECAGC(false, 0, false));
  EXPECT_EQ(imager->reg(0x00), 0x54);
  EXPECT_EQ(imager->reg(0x08), 0x01);
}

// Two kinds of limit apply. A value above 255 in either place fails the call before any write,
// even when the other is good. A smaller one outside its range, such as row 65 or column 113, is
// left out while the other is still written, and the call succeeds.
TEST_F(R70CameraTest, BoresightSkipsOutOfRangePartsAndRefusesBytesAbove255) {
  Detected(true);
  const struct {
    unsigned short row, col;
    bool ok;
    Pairs writes;
  } cases[] = {
      {256, 50, false, {}},
      {30, 256, false, {}},
      {2, 50, true, {{0x17, 50}}},
      {65, 1, true, {{0x17, 1}}},
      {30, 0, true, {{0x19, 30}}},
      {30, 113, true, {{0x19, 30}}},
      {64, 112, true, {{0x19, 64}, {0x17, 112}}},
      {30, 50, true, {{0x19, 30}, {0x17, 50}}},
  };
  for (const auto& c : cases) {
    imager->clearAccesses();
    log().Clear();
    EXPECT_EQ(cam().Set_Boresight(c.row, c.col), c.ok) << c.row << "," << c.col;
    EXPECT_EQ(Written(), c.writes) << c.row << "," << c.col;
    EXPECT_EQ(log().Count("Set_Boresight: TWI Writes"), c.ok ? 1 : 0);
  }
  unsigned short row = 0, col = 0;
  ASSERT_TRUE(cam().Get_Boresight(&row, &col));
  // Reads back the last case of the table, the one that wrote both parts.
  EXPECT_EQ(row, 30);
  EXPECT_EQ(col, 50);
  imager->failWrite(0x19);
  EXPECT_FALSE(cam().Set_Boresight(10, 20));
}

TEST_F(R70CameraTest, StubsAndPowerSendNothing) {
  Detected(true);
  unsigned short a = 1, b = 2, c = 3;
  EXPECT_FALSE(cam().Power(true));
  EXPECT_FALSE(cam().Get_Exposure(&a, &b, &c));
  EXPECT_FALSE(cam().EnableAEC(true, 16, 400));
  EXPECT_FALSE(cam().AEC_Control(true));
  EXPECT_FALSE(cam().Get_Raw(&a, &b, &c));
  // Neither getter touched its outputs: 1 + 2 + 3 is still 6.
  EXPECT_EQ(a + b + c, 6);
  EXPECT_TRUE(firmware->writes().empty());
}

}  // namespace

}  // namespace READER_UNITY_ID
