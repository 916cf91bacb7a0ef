// The K70 camera on the simulated imager: detection and the register load, image size,
// exposure, boresight, video on and off, the stubs.
#include <chrono>

#include "engine/tests/usb/camera_fixture.h"

namespace READER_UNITY_ID {

namespace {

using cameratest::CameraTest;
using Pairs = std::vector<std::pair<int, int>>;

// Puts the K70 camera in front of a simulated imager and checks its bus traffic register by
// register: which writes go out, in what order, and what has already reached the imager when a
// call fails. Tests start either from a bare opened camera, to follow detection itself, or from
// one already detected. Where one camera serves several cases, the access record is cleared
// between them, so a list holds the traffic of a single call. The size, window and exposure writes
// that end detection are the same sequences the later tests check on their own.
class K70CameraTest : public CameraTest {
 protected:
  // The cast is unchecked, so it holds only while the tests of this class open the camera with
  // false as the first argument.
  K70Camera& k70() { return static_cast<K70Camera&>(cam()); }
};

// The 45 registers of the initial load in order, with the values written.
Pairs InitList() {
  // Fifteen pairs here, 25 from the loop and 5 in the tail make the 45 that detection is checked
  // against. Position matters as well as content: the failure test counts on 0x0F being fifth,
  // 0x70 eighth and 0xB0 last.
  Pairs p = {{0x7F, 0}, {0x05, 0x5E}, {0x06, 0x2D}, {0x07, 0x388}, {0x0F, 0x11}, {0x35, 0x28}, {0x2C, 0},
             {0x70, 0x34}, {0x74, 0}, {0xA5, 0x34}, {0xA6, 1}, {0xA8, 1}, {0xA9, 0}, {0xAB, 0}, {0xAF, 0}};
  // 0x80 to 0x98 inclusive is 25 registers; 0x8C alone gets 0xF4, the others get 4.
  for (int r = 0x80; r <= 0x98; ++r) p.emplace_back(r, r == 0x8C ? 0xF4 : 4);
  Pairs tail = {{0x9B, 215}, {0x9C, 535}, {0xA1, 140}, {0xA2, 332}, {0xB0, 0x266}};
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}

TEST_F(K70CameraTest, DetectionLoadsVerifiesAndSetsWindowAndExposure) {
  Open(false);
  imager->set(0x00, 0x1313);
  // The address stays 0 until a detection succeeds, which tells a camera that was found from one
  // that was not.
  EXPECT_EQ(k70().ImagerAddr(), 0);
  ASSERT_TRUE(cam().Camera_Detect());
  EXPECT_EQ(k70().ImagerAddr(), 0xB8);
  const auto acc = imager->accesses();
  // One version read, 45 writes, 45 read-backs, then 2 writes for the size, 6 for the boresight
  // and its window and 3 for the automatic exposure: 102 accesses. The fixed indices below rest on
  // this total, hence the assert.
  ASSERT_EQ(acc.size(), 1u + 45 + 45 + 2 + 6 + 3);
  EXPECT_FALSE(acc[0].write);
  EXPECT_EQ(acc[0].address, 0xB9);
  EXPECT_EQ(acc[0].reg, 0x00);
  const Pairs list = InitList();
  ASSERT_EQ(list.size(), 45u);
  // Writes occupy indices 1 to 45 and read-backs 46 to 90, so the whole load is sent before any of
  // it is verified. Reads carry address 0xB9, the write address 0xB8 with the lowest bit set.
  for (size_t i = 0; i < 45; ++i) {
    const auto& w = acc[1 + i];
    const auto& r = acc[46 + i];
    EXPECT_TRUE(w.write && w.address == 0xB8 && w.reg == list[i].first && w.value == list[i].second) << i;
    EXPECT_TRUE(!r.write && r.address == 0xB9 && r.reg == list[i].first && r.value == list[i].second) << i;
  }
  // Index 45 is the last write and 46 the first read-back. The pause between them is checked from
  // below only, so a slow machine cannot fail it.
  EXPECT_GE(acc[46].at - acc[45].at, std::chrono::milliseconds(100));
  Pairs rest;
  for (size_t i = 91; i < acc.size(); ++i) {
    EXPECT_TRUE(acc[i].write && acc[i].address == 0xB8) << i;
    rest.emplace_back(acc[i].reg, acc[i].value);
  }
  // In order: 400 rows and 624 columns; row 4 and column 1 with the four fixed window edges; then
  // gain 16, 800 lines and the switch-on. The edges and 0x35 were already part of the load and are
  // written a second time.
  EXPECT_EQ(rest, (Pairs{{0x03, 400}, {0x04, 624}, {0x02, 4}, {0x01, 1}, {0x9B, 215}, {0x9C, 535}, {0xA1, 140},
                         {0xA2, 332}, {0x35, 16}, {0xBD, 800}, {0xAF, 1}}));
  EXPECT_EQ(log().Count("Camera_Detect: TWI Reads"), 1);
}

// 0x1312 lies between the two accepted values and is still refused, so the check is for two exact
// values and not for a range.
TEST_F(K70CameraTest, OnlyTheTwoRevisionsAreDetected) {
  const struct {
    uint16_t version;
    bool found;
  } cases[] = {{0x1311, true}, {0x1313, true}, {0x1312, false}, {0x1315, false}, {0x1324, false}};
  for (const auto& c : cases) {
    // A fresh imager is needed per case: the load sent for 0x1313 would otherwise still be counted
    // when 0x1312 expects no write.
    Open(false);
    imager->set(0x00, c.version);
    EXPECT_EQ(cam().Camera_Detect(), c.found) << std::hex << c.version;
    if (!c.found) {
      // The version is judged before the first write, so a foreign imager keeps its registers.
      EXPECT_TRUE(imager->writes().empty()) << std::hex << c.version;
      EXPECT_EQ(k70().ImagerAddr(), 0);
    }
  }
}

// The expected counts show where detection stops. A refused access is itself counted, so a refusal
// at the fifth write gives 5 writes, and one at the last read-back gives 1 + 45 reads.
TEST_F(K70CameraTest, AnyFailureOrDifferingReadBackFailsDetection) {
  enum Fault { Differs, WriteRefused, ReadBackRefused, VersionRefused, NoImager };
  const struct {
    Fault fault;
    size_t writes, reads;
  } cases[] = {
      {Differs, 45, 1 + 8},         // 0x70 is the eighth register
      {WriteRefused, 5, 1},         // 0x0F is the fifth: nothing after it
      {ReadBackRefused, 45, 1 + 45},
      {VersionRefused, 0, 1},
      {NoImager, 0, 0},
  };
  for (const auto& c : cases) {
    Open(false, c.fault != NoImager);
    // The load writes 0x34 to 0x70, so reading 0x35 differs by one bit. Verification ends at that
    // first mismatch, after the version read and eight read-backs.
    if (c.fault == Differs) imager->overrideRead(0x70, 0x35);
    if (c.fault == WriteRefused) imager->failWrite(0x0F);
    if (c.fault == ReadBackRefused) imager->failRead(0xB0);
    if (c.fault == VersionRefused) imager->failRead(0x00);
    EXPECT_FALSE(cam().Camera_Detect()) << c.fault;
    EXPECT_EQ(imager->writes().size(), c.writes) << c.fault;
    EXPECT_EQ(imager->reads().size(), c.reads) << c.fault;
    // Silent: only the progress line.
    EXPECT_EQ(log().Lines().size(), 1u) << c.fault;
  }
}

// Rows and columns are treated differently. Rows of 0 or 481 are skipped and the call still
// succeeds, while 753 columns makes it fail, and by then the rows are already written.
TEST_F(K70CameraTest, ImageSizeWritesTheRegistersOnly) {
  Detected(false);
  const struct {
    unsigned rows, cols;
    bool ok;
    Pairs writes;
  } cases[] = {
      {0, 624, true, {{0x04, 624}}},
      {400, 753, false, {{0x03, 400}}},
      {481, 624, true, {{0x04, 624}}},
      {480, 752, true, {{0x03, 480}, {0x04, 752}}},
  };
  for (const auto& c : cases) {
    imager->clearAccesses();
    EXPECT_EQ(k70().Set_ImageSize(c.rows, c.cols), c.ok) << c.rows << "x" << c.cols;
    EXPECT_EQ(Written(), c.writes) << c.rows << "x" << c.cols;
    // The reported size stays at 400 by 624 even after 480 by 752 went to the registers, so this
    // call does not resize what the camera reports.
    EXPECT_EQ(cam().GetNumRows(), 400u);
    EXPECT_EQ(cam().GetNumCols(), 624u);
  }
}

// Gains 16 to 64 are accepted and checked before any write. The line count is cut to 16 bits
// without an error: 70000 - 65536 = 4464 reaches 0xBD. With enable false nothing is checked or
// written, so a gain of 99 passes.
TEST_F(K70CameraTest, EnableAECChecksTheGainAndWritesTheLowSixteenBits) {
  Detected(false);
  const struct {
    bool enable;
    int gain, lines;
    bool ok;
    Pairs writes;
    const char* error;
  } cases[] = {
      {false, 99, 99, true, {}, nullptr},
      {true, 15, 400, false, {}, "K70Camera::EnableAEC -- Invalid parameter (maxgain)"},
      {true, 65, 400, false, {}, "K70Camera::EnableAEC -- Invalid parameter (maxgain)"},
      {true, 16, 400, true, {{0x35, 16}, {0xBD, 400}, {0xAF, 1}}, nullptr},
      {true, 64, 70000, true, {{0x35, 64}, {0xBD, 4464}, {0xAF, 1}}, nullptr},
  };
  for (const auto& c : cases) {
    imager->clearAccesses();
    log().Clear();
    EXPECT_EQ(cam().EnableAEC(c.enable, c.gain, c.lines), c.ok) << c.gain;
    EXPECT_EQ(Written(), c.writes) << c.gain;
    EXPECT_EQ(log().Count("K70Camera::EnableAEC -- <START> -- "), 1);
    if (c.error != nullptr) {
      EXPECT_EQ(log().Count(c.error), 1) << c.gain;
    }
  }
  // Gain 40 is valid, so the sequence gets past 0x35 and stops at its second write.
  imager->failWrite(0xBD);
  log().Clear();
  EXPECT_FALSE(cam().EnableAEC(true, 40, 800));
  EXPECT_EQ(log().Count("K70Camera::EnableAEC -- I2C_Write Failed (Max Lines Exposure)"), 1);
  EXPECT_EQ(log().Lines().back().level, QNLoggerError);
}

// 0xAF is cleared before either parameter is looked at, so a call refused for its exposure has
// already turned the automatic control off. Exposure may be 1 to 480 and gain 16 to 64; the gain
// is checked after the exposure went out, so a bad gain leaves the new exposure in 0x0B.
TEST_F(K70CameraTest, ManualControlSwitchesAutomaticOffBeforeItChecks) {
  Detected(false);
  const struct {
    unsigned short exposure, gain;
    bool ok;
    Pairs writes;
    const char* error;
  } cases[] = {
      {0, 32, false, {{0xAF, 0}}, "R70Camera::Manual_Control -- Invalid parameter (Exp)"},
      {481, 32, false, {{0xAF, 0}}, "R70Camera::Manual_Control -- Invalid parameter (Exp)"},
      {480, 64, true, {{0xAF, 0}, {0x0B, 480}, {0x35, 64}}, nullptr},
      {1, 16, true, {{0xAF, 0}, {0x0B, 1}, {0x35, 16}}, nullptr},
      {100, 15, false, {{0xAF, 0}, {0x0B, 100}}, "R70Camera::Manual_Control -- Invalid parameter (Gain)"},
      {100, 65, false, {{0xAF, 0}, {0x0B, 100}}, "R70Camera::Manual_Control -- Invalid parameter (Gain)"},
  };
  for (const auto& c : cases) {
    imager->clearAccesses();
    log().Clear();
    EXPECT_EQ(cam().Manual_Control(c.exposure, c.gain), c.ok) << c.exposure << "/" << c.gain;
    EXPECT_EQ(Written(), c.writes) << c.exposure << "/" << c.gain;
    EXPECT_EQ(log().Count("R70Camera::Manual_Control -- <START> --"), 1);
    if (c.error != nullptr) {
      EXPECT_EQ(log().Count(c.error), 1);
    }
  }
  // With the very first write refused, valid values do not help: the error is the one for
  // switching off.
  imager->failWrite(0xAF);
  log().Clear();
  EXPECT_FALSE(cam().Manual_Control(100, 20));
  EXPECT_EQ(log().Count("R70Camera::Manual_Control -- TWI_Write Failed (Turn AEC/AGC OFF)"), 1);
}

TEST_F(K70CameraTest, GetExposureReadsWhatTheAutomaticControlReached) {
  Detected(false);
  imager->set(0xBA, 33);
  imager->set(0xBB, 250);
  imager->set(0xBC, 41);
  unsigned short exposure = 0, gain = 0, bin = 7;
  ASSERT_TRUE(cam().Get_Exposure(&exposure, &gain, nullptr));
  // Three reads although only two values were asked for: a null last pointer drops the value but
  // not the access.
  EXPECT_EQ(imager->reads().size(), 3u);
  EXPECT_EQ(exposure, 250);
  EXPECT_EQ(gain, 33);
  ASSERT_TRUE(cam().Get_Exposure(&exposure, &gain, &bin));
  EXPECT_EQ(bin, 41);
  // These reads go out on 0xB8, unlike the version read and read-backs of detection, which use
  // 0xB9.
  EXPECT_EQ(imager->reads().back().address, 0xB8);
  // Read-only registers keep the imager's values.
  EXPECT_TRUE(imager->writes().empty());

  // 0xBB is read after 0xBA, so the gain is already stored when the exposure read fails.
  imager->failRead(0xBB);
  exposure = gain = 0;
  EXPECT_FALSE(cam().Get_Exposure(&exposure, &gain, &bin));
  EXPECT_EQ(gain, 33);  // kept from before the failure
  EXPECT_EQ(exposure, 0);
  imager->clearAccesses();
  // A null exposure pointer is refused before the bus is touched.
  EXPECT_FALSE(cam().Get_Exposure(nullptr, &gain, &bin));
  EXPECT_TRUE(imager->accesses().empty());
}

// Rows 4 to 80 and columns up to 128 are accepted, and the column is written with its lowest bit
// set: 0 becomes 1, 8 becomes 9, 128 becomes 129. The limit applies to the value passed in, so 129
// itself is refused, after the row was written.
TEST_F(K70CameraTest, BoresightLimitsOddColumnsAndFixedStatisticsWindow) {
  Detected(false);
  const Pairs edges = {{0x9B, 215}, {0x9C, 535}, {0xA1, 140}, {0xA2, 332}};
  // Appends the four window edges, which are the same for every accepted position; a refused
  // column ends the call before them.
  auto with = [&](Pairs p) {
    p.insert(p.end(), edges.begin(), edges.end());
    return p;
  };
  const struct {
    unsigned short row, col;
    bool ok;
    Pairs writes;
  } cases[] = {
      {3, 8, false, {}},
      {81, 8, false, {}},
      {80, 128, true, with({{0x02, 80}, {0x01, 129}})},
      {40, 129, false, {{0x02, 40}}},
      {4, 0, true, with({{0x02, 4}, {0x01, 1}})},
      {38, 8, true, with({{0x02, 38}, {0x01, 9}})},
  };
  for (const auto& c : cases) {
    imager->clearAccesses();
    EXPECT_EQ(cam().Set_Boresight(c.row, c.col), c.ok) << c.row << "," << c.col;
    EXPECT_EQ(Written(), c.writes) << c.row << "," << c.col;
  }
  unsigned short row = 0, col = 0;
  ASSERT_TRUE(cam().Get_Boresight(&row, &col));
  EXPECT_EQ(row, 38);
  // The register value comes back, so a column set as 8 reads as 9.
  EXPECT_EQ(col, 9);
  EXPECT_EQ(log().Count("Get_Boresight: TWI Reads"), 1);
  imager->failRead(0x01);
  row = col = 0;
  EXPECT_FALSE(cam().Get_Boresight(&row, &col));
  // The row is read and stored before the column read fails.
  EXPECT_EQ(row, 38);
}

TEST_F(K70CameraTest, PowerUsesTheBoardPortsAndTheStubsDoNothing) {
  Detected(false);
  ASSERT_TRUE(cam().Power(true));
  ASSERT_TRUE(cam().Power(false));
  std::vector<std::pair<int, int>> ports;
  for (const auto& w : firmware->writes()) ports.emplace_back(w[1], w[7]);
  // Bytes 1 and 7 of a firmware write are compared as a pair. On and off send three writes apiece
  // and differ in the values for 0x29 and 0x27.
  EXPECT_EQ(ports, (Pairs{{0x33, 0xFF}, {0x29, 0x03}, {0x27, 0x08}, {0x33, 0xFF}, {0x29, 0x00}, {0x27, 0x0A}}));

  // Drops the six power writes, so the empty check at the end speaks for the stubs alone.
  firmware->clearWrites();
  unsigned short a = 1, b = 2, c = 3;
  unsigned char buf[4] = {};
  EXPECT_FALSE(cam().Test(buf));
  EXPECT_FALSE(cam().AEC_Control(true));
  EXPECT_FALSE(cam().EnableAECAGC(true, 16, false));
  EXPECT_FALSE(cam().Config_Imager());
  EXPECT_FALSE(cam().Set_Raw(1, 2, 3));
  EXPECT_FALSE(cam().Get_Raw(&a, &b, &c));
  EXPECT_EQ(cam().GetValidBuffer(), 0u);
  cam().SetValidBuffer(5);
  EXPECT_EQ(cam().GetValidBuffer(), 0u);
  // 1 + 2 + 3 is still 6, so Get_Raw left its outputs as they were.
  EXPECT_EQ(a + b + c, 6);
  EXPECT_TRUE(firmware->writes().empty());
}

}  // namespace

}  // namespace READER_UNITY_ID
