// Quenby presence detection: the placement from the sensor-head record, the area metric,
// the position check, the exposure-frame statistics and the brightness comparison, with the
// texts they print; placements that would leave the frame report no finger.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

#include "engine/imageservers/veskPD.h"
#include "engine/tests/imageservers/quenby_fixture.h"
#include "sim/multispectral/quenby_presence.h"

namespace READER_UNITY_ID {

using namespace quenbytest;

namespace {

// The members are built in the order declared, and the later ones take the earlier ones as
// arguments: the board needs the provider, recorder and data manager, and the instance needs the
// board. Reordering them would hand out objects not yet constructed.
class QuenbyPDTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(data.Initialize(&config)); }
  // A detector placed at (row, column).
  std::unique_ptr<veskPD> Placed(uint16_t row, uint16_t column) {
    // The centre goes into the record before PD_Init, because that call turns it into the
    // detector's placement. A later change to the record needs a new detector.
    board.eeprom.SetCentre(row, column);
    auto pd = std::make_unique<veskPD>(&provider, &instance);
    EXPECT_EQ(pd->PD_Init(), 1);
    return pd;
  }
  // A frame whose pixel (r, c) is f(r, c), in a buffer of exactly one frame.
  static std::unique_ptr<unsigned char[]> Frame(const std::function<int(int, int)>& f) {
    // The array is deliberately no larger than one frame, so a memory checker can report a read
    // that runs past it.
    std::unique_ptr<unsigned char[]> p(new unsigned char[kW * kH]);
    for (uint32_t r = 0; r < kH; ++r)
      for (uint32_t c = 0; c < kW; ++c) p[r * kW + c] = static_cast<unsigned char>(f(int(r), int(c)));
    return p;
  }

  QuenbyConfiguration config;
  DataMgr data;
  ClockProvider provider;
  AppStateObserver app{&provider};
  Recorder rec;
  RecBoard board{provider, rec, data};
  FakeInstance instance{&provider, &data, &app, &board};
};

TEST_F(QuenbyPDTest, InitPlacesRegionsAndWindows) {
  auto pd = Placed(200, 264);
  // The regions are 92 rows high and centred on row 200: 200 - 46 = 154. Region A starts 192
  // columns left of 264, B at 264 itself and C 64 columns further right.
  EXPECT_EQ(pd->regionAStartRow, 154);
  EXPECT_EQ(pd->regionAStartColumn, 72);
  EXPECT_EQ(pd->regionBStartRow, 154);
  EXPECT_EQ(pd->regionBStartColumn, 264);
  EXPECT_EQ(pd->regionCStartRow, 154);
  EXPECT_EQ(pd->regionCStartColumn, 328);
  EXPECT_EQ(pd->regionRows, 92);
  EXPECT_EQ(pd->regionColumns, 64);
  EXPECT_EQ(pd->areaThreshold, 80);
  EXPECT_EQ(pd->regionOffset, 64);
  // The 256 x 192 window lies in the middle of the 528 x 416 frame: (528 - 256) / 2 = 136 and (416
  // - 192) / 2 = 112. Both statistics records start with the same window.
  for (const Image_Stats_Type* s : {&pd->frameStats1, &pd->frameStats2}) {
    EXPECT_EQ(s->startColumn, 136);
    EXPECT_EQ(s->startRow, 112);
    EXPECT_EQ(s->columns, 256);
    EXPECT_EQ(s->rows, 192);
  }
  EXPECT_EQ(pd->brightnessFirstColumn, 136);
  // The end bounds are exclusive: 136 + 256 = 392 and 112 + 192 = 304.
  EXPECT_EQ(pd->brightnessEndColumn, 392);
  EXPECT_EQ(pd->brightnessFirstRow, 112);
  EXPECT_EQ(pd->brightnessEndRow, 304);
  EXPECT_EQ(pd->brightnessMin, 98);
  EXPECT_EQ(pd->brightnessMax, 216);
  EXPECT_EQ(pd->saturationLimit, 8);
  EXPECT_EQ(pd->rowLength, 528);
  EXPECT_EQ(pd->frameRows, 416);
  EXPECT_EQ(pd->bsp, &board);
  // The test record starts zeroed and the fixture sets just its centre, so this value was written
  // into the record by the detector.
  EXPECT_EQ(Get16(board.eeprom.pd, 52), 100);
}

TEST_F(QuenbyPDTest, AreaMetric) {
  auto pd = Placed(200, 264);
  // Region B covers columns 264 .. 327; even samples sit on even rows and columns.
  auto frame = [&](int evenSide, int evenB, int oddSide, int oddB) {
    return Frame([=](int r, int c) {
      const bool inB = c >= 264 && c < 328;
      if (r % 2 == 0 && c % 2 == 0) return inB ? evenB : evenSide;
      if (r % 2 == 1 && c % 2 == 1) return inB ? oddB : oddSide;
      return 50;
    });
  };
  // A flat frame has no excess of B over its neighbours, so however bright it is it does not count
  // as a finger.
  EXPECT_FALSE(pd->AreaMetric(Frame([](int, int) { return 120; }).get()));
  EXPECT_FALSE(pd->Finger_Presence_Detect(Frame([](int, int) { return 120; }).get()));
  // The even samples of B must exceed those of A and C by more than 80, while the odd excess must
  // stay below 80. Both limits are strict, hence the pairs 81 and 80, 79 and 80.
  const struct { int evenSide, evenB, oddSide, oddB; bool pass; } cases[] = {
      {40, 121, 30, 30, true},    // even excess 81
      {40, 120, 30, 30, false},   // 80
      {40, 140, 30, 109, true},   // odd excess 79
      {40, 140, 30, 110, false},  // 80
  };
  for (const auto& k : cases) {
    EXPECT_EQ(pd->AreaMetric(frame(k.evenSide, k.evenB, k.oddSide, k.oddB).get()), k.pass)
        << k.evenB - k.evenSide << " " << k.oddB - k.oddSide;
    // Constant levels make the means exact, so an error in a region's bounds or parity shows up as
    // a different number.
    EXPECT_EQ(pd->evenMeanB, k.evenB);
    EXPECT_EQ(pd->evenMeanA, k.evenSide);
    EXPECT_EQ(pd->evenMeanC, k.evenSide);
    EXPECT_EQ(pd->oddMeanB, k.oddB);
  }
}

TEST_F(QuenbyPDTest, PositionCheck) {
  auto pd = Placed(200, 264);
  const int c0 = 264;
  // n bright samples in one half of a band (rows from `first`), row by row.
  auto place = [&](unsigned char* f, int first, bool left, int n) {
    for (int i = 0; i < 16 && n > 0; ++i)
      for (int j = 0; j < 32 && n > 0; ++j, --n) f[(first + 2 * i) * kW + (left ? c0 - 64 : c0) + 2 * j] = 255;
  };
  struct Case {
    int upperLeft, upperRight, lowerLeft, lowerRight;
    bool pass;
    int upperRatio, lowerRatio;
  };
  // A band needs more than 256 bright samples in total, and its left-to-right ratio, an integer
  // quotient, must stay below 2: 200 / 100 fails, while 129 / 128 gives 1 and passes. A ratio of
  // 100 is recorded for a band with too few samples, and also where the right half is empty and
  // there is nothing to divide by.
  const Case cases[] = {
      {150, 150, 200, 100, false, 1, 2},  // lower-left twice lower-right
      {150, 150, 150, 150, true, 1, 1},
      {128, 128, 150, 150, false, 100, 1},  // 256 in all
      {129, 128, 150, 150, true, 1, 1},     // 257
      {300, 0, 150, 150, false, 100, 1},    // all on the left
  };
  for (const auto& k : cases) {
    auto f = Frame([](int, int) { return 0; });
    place(f.get(), 80, true, k.upperLeft);
    place(f.get(), 80, false, k.upperRight);
    place(f.get(), 304, true, k.lowerLeft);
    place(f.get(), 304, false, k.lowerRight);
    EXPECT_EQ(pd->Check_Position(f.get()), k.pass) << k.upperLeft << "/" << k.upperRight;
    EXPECT_EQ(pd->upperLeft, k.upperLeft);
    EXPECT_EQ(pd->lowerRight, k.lowerRight);
    EXPECT_EQ(pd->upperRatio, k.upperRatio);
    EXPECT_EQ(pd->lowerRatio, k.lowerRatio);
    // On these dark frames the threshold rests at its floor of 80.
    EXPECT_EQ(pd->positionThreshold, 80);
  }
  // A bright centre strip raises the threshold: 0.8 x 200.
  EXPECT_TRUE(pd->Check_Position(Frame([](int, int) { return 200; }).get()));
  EXPECT_EQ(pd->positionThreshold, 160);
  EXPECT_EQ(pd->thresholdCount, 143 * 16);
  EXPECT_EQ(pd->positionParams[2], 264);
}

TEST_F(QuenbyPDTest, ExposureStatistics) {
  auto pd = Placed(200, 264);
  // Blue on even rows and columns, green beside it on odd columns.
  auto frame = [&](int blue, int green, int greenSaturated) {
    auto f = Frame([=](int r, int c) { return r % 2 == 0 ? (c % 2 == 0 ? blue : green) : 60; });
    for (int n = 0, r = 112; r < 304 && n < greenSaturated; r += 2)
      for (int c = 137; c < 392 && n < greenSaturated; c += 2, ++n) f[r * kW + c] = 255;
    return f;
  };
  // The limits 98 and 216 are themselves accepted. Saturation is a whole percentage of 12,288
  // samples: 984 make 8.007, which truncates to 8 and fails, while 983 make 7.9997, which gives 7
  // and passes. The saturated pixels raise the mean only from 150 to about 158, so the mean check
  // does not decide those two cases.
  const struct { int blue, green, saturated; bool pass; const char* text; } cases[] = {
      {150, 97, 0, false, "\nFrame ACQ: Brightness Check failed(Green), val = 97, Max = 216, Min = 98"},
      {150, 217, 0, false, "\nFrame ACQ: Brightness Check failed(Green), val = 217, Max = 216, Min = 98"},
      {97, 150, 0, false, "\nFrame ACQ: Brightness Check failed(Blue), val = 97, Max = 216, Min = 98"},
      {217, 150, 0, false, "\nFrame ACQ: Brightness Check failed(Blue), val = 217, Max = 216, Min = 98"},
      {98, 216, 0, true, "\nTook Frame ACQ: Gmean = 216, Bmean = 98, Max = 216, Min = 98\nFrame ACQ: Image accepted"},
      {216, 98, 0, true, "\nTook Frame ACQ: Gmean = 98, Bmean = 216, Max = 216, Min = 98\nFrame ACQ: Image accepted"},
      {150, 150, 984, false, "\nFrame ACQ: (Green) PD Image Saturated , val = 8 >= Thresh = 8"},
      {150, 150, 983, true, nullptr},
  };
  for (const auto& k : cases) {
    auto f = frame(k.blue, k.green, k.saturated);
    testing::internal::CaptureStdout();
    EXPECT_EQ(pd->Get_Image_Stats(f.get(), &pd->frameStats1), k.pass) << k.blue << " " << k.green;
    const std::string out = testing::internal::GetCapturedStdout();
    // The last case has no expected text and checks the result and the statistics alone.
    if (k.text != nullptr) {
      EXPECT_EQ(out, k.text);
    }
    // Every second row and column of the 192 x 256 window gives 96 x 128 = 12,288 samples for each
    // colour.
    EXPECT_EQ(pd->frameStats1.sampleCount, 12288);
    EXPECT_EQ(pd->frameStats1.blueMean, k.blue);
    EXPECT_EQ(pd->frameStats1.thirdMean, 60);
  }
  // The same saturation case for blue, on even columns, and with the second statistics record to
  // show that the one passed in is the one filled.
  auto blue = Frame([](int r, int c) { return r % 2 == 0 ? 150 : 60 + 0 * c; });
  for (int n = 0, r = 112; n < 984; r += 2)
    for (int c = 136; c < 392 && n < 984; c += 2, ++n) blue[r * kW + c] = 255;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(pd->Get_Image_Stats(blue.get(), &pd->frameStats2));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nFrame ACQ: (Blue) PD Image Saturated , val = 8 >= Thresh = 8");
  EXPECT_EQ(pd->frameStats2.blueSaturation, 8);
}

TEST_F(QuenbyPDTest, BrightnessComparison) {
  auto pd = Placed(200, 264);
  // Splits the value over the first and the last sample that should be summed, row 112, column 137
  // and row 302, column 391, so a loop that starts late or stops early loses part of it. The two
  // pixels at 255 sit on positions that must be skipped and would distort the sums if counted.
  auto one = [&](int value) {
    auto f = Frame([](int, int) { return 0; });
    f[112 * kW + 137] = static_cast<unsigned char>(value / 2);
    f[302 * kW + 391] = static_cast<unsigned char>(value - value / 2);
    f[113 * kW + 137] = 255;  // odd rows and even columns are not summed
    f[112 * kW + 136] = 255;
    return f;
  };
  uint16_t bdiff = 0;
  // The difference is a truncated percentage of the sum: 62 x 100 / 262 gives 23, and the pair 100
  // and 200 further down gives 10,000 / 300 = 33, which is refused.
  EXPECT_TRUE(pd->Check_Brightness(one(100).get(), one(162).get(), &bdiff));
  EXPECT_EQ(bdiff, 23);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(pd->Check_Brightness(one(100).get(), one(200).get(), &bdiff));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n**** Post-ACQ:  Brightness Check Failed:   (BDiff = 33), *BDiff > 20 ");
  EXPECT_EQ(bdiff, 33);
  testing::internal::CaptureStdout();
  // Two black windows have a sum of 0, which would be the divisor, so they are refused with a
  // message of their own.
  EXPECT_FALSE(pd->Check_Brightness(one(0).get(), one(0).get(), &bdiff));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n**** Post-ACQ:  Brightness Check Failed:  G1=0, G2=0, (G1 + G2 ) == 0 failed.");
  // The whole window at 255 in both: the sums stay exact.
  auto full = Frame([](int, int) { return 255; });
  // Each sum is 12,288 x 255 = 3,133,440, well beyond 16 bits; a narrower accumulator would wrap.
  EXPECT_TRUE(pd->Check_Brightness(full.get(), full.get(), &bdiff));
  EXPECT_EQ(bdiff, 0);
}

// Noisy frames: the sums are exact whatever the loops compile to (every sample counted once).
TEST_F(QuenbyPDTest, SumsOfNoisyFramesAreExact) {
  auto pd = Placed(200, 264);
  // The fixed seed makes the same frames on every run, so a failure can be repeated.
  std::mt19937 gen(17);
  for (int round = 0; round < 4; ++round) {
    // The first frame's range moves from 60..119 up to 180..239 over the rounds while the second
    // stays within 90..209. The values fit in a byte, so the conversion in Frame does not wrap
    // them.
    const int base = 60 + 40 * round;
    auto a = Frame([&](int, int) { return base + static_cast<int>(gen() % 60); });
    auto b = Frame([&](int, int) { return 90 + static_cast<int>(gen() % 120); });
    // A plain reference sum in 64 bits, to be compared with what the detector computes over the
    // same window.
    int64_t g1 = 0, g2 = 0, blue = 0, green = 0;
    for (int r = 112; r < 304; r += 2)
      for (int c = 136; c < 392; c += 2) {
        g1 += a[r * kW + c + 1];
        g2 += b[r * kW + c + 1];
        blue += a[r * kW + c];
        green += a[r * kW + c + 1];
      }
    uint16_t bdiff = 0;
    // The detector prints its verdicts; capturing them keeps the test's output quiet, and the text
    // is not examined here.
    testing::internal::CaptureStdout();
    const bool agree = pd->Check_Brightness(a.get(), b.get(), &bdiff);
    pd->Get_Image_Stats(a.get(), &pd->frameStats1);
    testing::internal::GetCapturedStdout();
    // The same truncated percentage as the detector's. The divisor cannot be 0, since no pixel of
    // either frame is below 60.
    const int64_t want = (g1 > g2 ? g1 - g2 : g2 - g1) * 100 / (g1 + g2);
    EXPECT_EQ(bdiff, want);
    // A difference of exactly 30 percent still counts as agreement.
    EXPECT_EQ(agree, want <= 30);
    EXPECT_EQ(pd->frameStats1.blueMean, blue / 12288);
    EXPECT_EQ(pd->frameStats1.greenMean, green / 12288);
  }
}

// A finger at (row, column): the even samples of columns column - 64 .. column + 63 bright.
std::function<int(int, int)> Strip(int row, int column) {
  // Parity is taken relative to the region's first row and the centre column, because the samples
  // follow the placement and not the frame's even positions. That gives an even excess of 200 - 20
  // = 180 and an odd one of 90 - 20 = 70, on the right sides of the limit of 80. Negative
  // differences are fine, as the remainder is only compared with 0.
  return [=](int r, int c) {
    if (c < column - 64 || c >= column + 64) return 20;
    const bool rowEven = (r - (row - 46)) % 2 == 0, colEven = (c - column) % 2 == 0;
    if (rowEven && colEven) return 200;
    return rowEven == colEven ? 90 : 120;
  };
}

TEST_F(QuenbyPDTest, PlacementOutsideTheFrameReportsNoFinger) {
  // Each bound is tried on both sides. Rows: 46 - 46 = 0 and 370 + 46 = 416 just fit. Columns: 192
  // - 192 = 0 and 400 + 128 = 528 just fit. One step further in either direction leaves the frame.
  const struct { uint16_t row, column; bool works; } cases[] = {
      {45, 264, false}, {371, 264, false}, {200, 191, false}, {200, 401, false},
      {46, 264, true},  {370, 264, true},  {200, 192, true},  {200, 400, true}};
  for (const auto& k : cases) {
    // The log is emptied for each placement, so the count below belongs to this detector: one
    // message when the placement is refused, none otherwise.
    provider.log.lines.clear();
    auto pd = Placed(k.row, k.column);
    auto f = Frame(Strip(k.row, k.column));  // exactly one frame: a read past it is caught
    EXPECT_EQ(pd->Finger_Presence_Detect(f.get()), k.works) << k.row << "," << k.column;
    EXPECT_EQ(pd->placementValid, k.works);
    EXPECT_EQ(provider.log.CountContaining("leaves the frame"), k.works ? 0 : 1);
  }
  // Without a sensor-head record there is no centre to place the regions by, so even a frame with
  // a good strip must be reported as no finger.
  board.eeprom.noRecord = true;
  veskPD none(&provider, &instance);
  none.PD_Init();
  EXPECT_FALSE(none.Finger_Presence_Detect(Frame(Strip(200, 264)).get()));
  // Construction alone leaves the detector without a placement.
  veskPD fresh(&provider, &instance);
  EXPECT_FALSE(fresh.Finger_Presence_Detect(Frame(Strip(200, 264)).get()));
  EXPECT_FALSE(fresh.Finger_Presence_Detect(nullptr));
}

TEST_F(QuenbyPDTest, SynthesisedPresenceFrames) {
  auto pd = Placed(216, 262);
  msim::quenby_presence::Options o;
  // The frame is drawn around the same centre the detector was given, because a lit strip in
  // another place would miss its regions.
  o.centreRow = 216;
  o.centreColumn = 262;
  std::vector<unsigned char> frame;
  ASSERT_TRUE(msim::quenby_presence::MakePresenceFrame("fvc2002_db1_b/101_1.tif", o, 0, &frame));
  EXPECT_TRUE(pd->AreaMetric(frame.data()));
  EXPECT_TRUE(pd->Check_Position(frame.data()));
  // The same options are reused with one thing changed at a time, so the empty scene differs from
  // the accepted frame in the scene alone.
  o.scene = msim::quenby_presence::Scene::Empty;
  ASSERT_TRUE(msim::quenby_presence::MakePresenceFrame("fvc2002_db1_b/101_1.tif", o, 0, &frame));
  EXPECT_FALSE(pd->Finger_Presence_Detect(frame.data()));
  o.scene = msim::quenby_presence::Scene::Finger;
  // Back to a finger, now with the print 150 columns away. Only the combined verdict is tested,
  // not which of the checks turns it down.
  o.shiftColumns = -150;  // the print off to one side of the lit strip
  ASSERT_TRUE(msim::quenby_presence::MakePresenceFrame("fvc2002_db1_b/101_1.tif", o, 0, &frame));
  EXPECT_FALSE(pd->Finger_Presence_Detect(frame.data()));
}

}  // namespace

}  // namespace READER_UNITY_ID
