/*
 * Judges raw frames in two ways: whether a finger lies on the sensor, and whether an exposure is
 * bright enough, unsaturated and steady between two frames. PD_Init takes the presence centre from
 * the board's EEPROM record and hands it to SetPlacement, which derives the rectangles and must
 * run before any detection. Finger_Presence_Detect then needs both a contrast between three
 * regions and a centred spread of bright samples. Detection keeps its sums and means in members,
 * so calls on one object must not overlap.
 */
#include "engine/imageservers/veskPD.h"

#include <cstdio>
#include <cstdlib>

#include "engine/runtime/ByteReader.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/usb/BoardSupport.h"
#include "engine/usb/EEPROMRecords.h"

namespace {

constexpr const char* kTag = "veskPD.cpp";

// Samples a region takes per row and rows per region (every second one of each).
constexpr int32_t kRegionSampleRows = 46;
constexpr int32_t kRegionSampleColumns = 32;
constexpr int32_t kBandRows = 16;
constexpr int32_t kBandSamples = 32;  // per half

}  // namespace

veskPD::veskPD(IXServiceProvider* provider, ISensorInstance* instance) : provider(provider), m_pInstance(instance) {
  // Both brightness limits are themselves accepted values, while a saturation of 8 percent already
  // fails. SetPlacement leaves all three alone.
  brightnessMin = 98;
  brightnessMax = 216;
  saturationLimit = 8;
}

void veskPD::Log(uint32_t level, const char* text) { LogThrough(provider, level, kTag, text); }

// Returns 1 in every case, so a caller must look at placementValid. Without a board, EEPROM or
// record the centre stays (0, 0), below the smallest valid centre (46, 192), which turns detection
// off.
int veskPD::PD_Init() {
  bsp = m_pInstance != nullptr ? m_pInstance->GetBSP() : nullptr;
  IEEPROM* eeprom = bsp != nullptr ? bsp->GetEEPROM() : nullptr;
  EEPROM_Calibration* record = eeprom != nullptr ? eeprom->GetPDSettings() : nullptr;
  int32_t row = 0, column = 0;
  if (record != nullptr) {
    QN::ByteReader in(record->Data, sizeof record->Data);
    row = in.Le16At(40);
    column = in.Le16At(42);
    record->Data[52] = 100;
    record->Data[53] = 0;
  }
  SetPlacement(row, column);
  if (!placementValid) {
    char text[112];
    std::snprintf(text, sizeof(text), "PD_Init: presence centre (%d, %d) leaves the frame, no finger will be reported",
                  static_cast<int>(centreRow), static_cast<int>(centreColumn));
    Log(QNLoggerWarning, text);
  }
  return 1;
}

void veskPD::SetPlacement(int32_t row, int32_t column) {
  regionOffset = 64;
  centreRow = row;
  centreColumn = column;
  rowLength = vesk::kRowLength;
  frameRows = vesk::kFrameRows;
  // With a centre column of 264, A starts at 72, B at 264 and C at 328, each 64 columns wide; B
  // and C touch, while 128 columns separate A from B.
  regionCStartRow = regionAStartRow = regionBStartRow = centreRow - 46;
  regionCStartColumn = centreColumn + regionOffset;
  regionAStartColumn = centreColumn - 3 * regionOffset;
  regionBStartColumn = centreColumn;
  regionRows = 92;
  regionColumns = 64;
  areaThreshold = 80;
  for (Image_Stats_Type* s : {&frameStats1, &frameStats2}) {
    s->startColumn = 136;
    s->startRow = 112;
    s->columns = 256;
    s->rows = 192;
  }
  brightnessFirstColumn = 136;
  brightnessEndColumn = 392;
  brightnessFirstRow = 112;
  brightnessEndRow = 304;
  brightnessWindowColumns = 256;
  brightnessWindowRows = 192;
  evenMeanA = evenMeanC = evenMeanB = 0;
  oddMeanA = oddMeanC = oddMeanB = 0;
  // The record comes from the sensor head unchecked: a placement that would put a region or
  // band outside the frame disables the detector instead.
  placementValid = centreRow >= vesk::kMinCentreRow && centreRow <= vesk::kMaxCentreRow &&
                   centreColumn >= vesk::kMinCentreColumn && centreColumn <= vesk::kMaxCentreColumn;
}

// When AreaMetric refuses, Check_Position does not run and its counts and ratios still describe an
// earlier frame.
bool veskPD::Finger_Presence_Detect(const unsigned char* frame) {
  return AreaMetric(frame) && Check_Position(frame);
}

// Averages one region separately for both positions. It checks no bounds, so AreaMetric must have
// tested placementValid first.
bool veskPD::RegionMeans(const unsigned char* frame, int32_t row, int32_t column, int32_t& even, int32_t& odd) {
  sampleCount = 0;
  evenSum = 0;
  oddSum = 0;
  for (int32_t i = 0; i < kRegionSampleRows; ++i) {
    const unsigned char* p = frame + static_cast<long>(row + 2 * i) * rowLength + column;
    // This partner pixel is why valid centres stop at row 370 and column 400: region C's last read
    // is then (415, 527), the frame's last pixel.
    const unsigned char* q = p + rowLength + 1;
    int32_t e = 0, o = 0;
    for (int32_t j = 0; j < kRegionSampleColumns; ++j) {
      e += p[2 * j];
      o += q[2 * j];
    }
    evenSum += e;
    oddSum += o;
    sampleCount += kRegionSampleColumns;
  }
  even = sampleCount != 0 ? evenSum / sampleCount : 0;
  odd = sampleCount != 0 ? oddSum / sampleCount : 0;
  return true;
}

bool veskPD::AreaMetric(const unsigned char* frame) {
  if (frame == nullptr || !placementValid) return false;
  RegionMeans(frame, regionAStartRow, regionAStartColumn, evenMeanA, oddMeanA);
  RegionMeans(frame, regionBStartRow, regionBStartColumn, evenMeanB, oddMeanB);
  RegionMeans(frame, regionCStartRow, regionCStartColumn, evenMeanC, oddMeanC);
  const int32_t t = areaThreshold;
  // B must stand out at the even position alone. Even means of B 150, A 40 and C 60 differ by 110
  // and 90 and pass; a rise of 80 or more at the odd position as well refuses the frame.
  return evenMeanB - evenMeanA > t && evenMeanB - evenMeanC > t && oddMeanB - oddMeanA < t &&
         oddMeanB - oddMeanC < t;
}

bool veskPD::Check_Position(const unsigned char* frame) {
  positionParams[0] = 32;
  positionParams[1] = 128;
  positionParams[2] = centreColumn;
  positionParams[3] = 16;
  fixed96 = 96;
  fixed2 = 2;
  fixed256 = 256;
  upperLeft = upperRight = lowerLeft = lowerRight = 0;
  thresholdSum = thresholdCount = 0;
  upperRatio = lowerRatio = 100;
  positionThreshold = 0;
  if (frame == nullptr || !placementValid) return false;
  const int32_t c = centreColumn;
  const int32_t R = frameRows;

  // Threshold: 80 % of the mean of a centre strip, never below 80.
  const int32_t thresholdRows = (R - 129) / 2;
  for (int32_t i = 0; i < thresholdRows; ++i) {
    const unsigned char* p = frame + static_cast<long>(64 + 2 * i) * rowLength + (c - 16);
    for (int32_t j = 0; j < 16; ++j) thresholdSum += p[2 * j];
    thresholdCount += 16;
  }
  int32_t T = 0;
  // A strip mean of 151 gives 120; a mean of 90 gives 72, which the floor raises to 80 so that
  // faint pixels of a dark frame do not count as bright.
  if (thresholdCount > 0) T = static_cast<int32_t>(thresholdSum * 0.8 / thresholdCount);
  if (T < 80) T = 80;
  positionThreshold = T;

  // Counts samples brighter than T in the 64 columns on either side of the centre. The rows come
  // from the frame height, not from the centre row: 304 to 334 below and 80 to 110 above.
  auto band = [&](int32_t firstRow, int32_t& left, int32_t& right) {
    for (int32_t i = 0; i < kBandRows; ++i) {
      const unsigned char* p = frame + static_cast<long>(firstRow + 2 * i) * rowLength;
      for (int32_t j = 0; j < kBandSamples; ++j) {
        left += p[c - 64 + 2 * j] > T ? 1 : 0;
        right += p[c + 2 * j] > T ? 1 : 0;
      }
    }
  };
  band(R / 2 + 96, lowerLeft, lowerRight);
  band(R / 2 - 128, upperLeft, upperRight);

  auto judge = [](int32_t left, int32_t right, int32_t& ratio) {
    // More than 256 of the band's 1024 samples must be bright, and right must be non-zero before
    // it divides. The division drops the remainder, so left may be almost twice right: 300 / 160
    // gives 1 and passes, 320 / 160 gives 2 and fails. A surplus on the right is not limited.
    if (left + right > 256 && right > 0) {
      ratio = left / right;
      return ratio <= 1;
    }
    ratio = 100;
    return false;
  };
  // Both bands are judged before combining, so lowerRatio is set even when the upper band fails.
  const bool upper = judge(upperLeft, upperRight, upperRatio);
  const bool lower = judge(lowerLeft, lowerRight, lowerRatio);
  return upper && lower;
}

bool veskPD::WindowFits(const Image_Stats_Type& s) const {
  if (s.startColumn < 0 || s.startRow < 0 || s.columns <= 0 || s.rows <= 0) return false;
  // Each sample also reads its neighbour one further on, so 255 columns from 136 reach column 391,
  // just as 256 do.
  const long lastColumn = long(s.startColumn) + 2L * ((s.columns - 1) / 2) + 1;
  const long lastRow = long(s.startRow) + 2L * ((s.rows - 1) / 2) + 1;
  return lastColumn < vesk::kRowLength && lastRow < vesk::kFrameRows;
}

// Fills the results in stats and returns whether the exposure is acceptable. An empty window
// leaves all means at 0, below the minimum of 98, and so fails as too dark.
bool veskPD::Get_Image_Stats(const unsigned char* frame, Image_Stats_Type* stats) {
  if (stats == nullptr) return false;
  Image_Stats_Type& s = *stats;
  uint32_t blue = 0, green = 0, third = 0;
  int32_t greenSat = 0, blueSat = 0, count = 0;
  // A window reaching outside the frame is taken as empty: it fails the brightness check.
  if (frame != nullptr && WindowFits(s)) {
    const int32_t rows = (s.rows - 1) / 2 + 1;
    const int32_t cols = (s.columns - 1) / 2 + 1;
    for (int32_t i = 0; i < rows; ++i) {
      const unsigned char* p = frame + static_cast<long>(s.startRow + 2 * i) * vesk::kRowLength + s.startColumn;
      const unsigned char* q = p + vesk::kRowLength;
      for (int32_t j = 0; j < cols; ++j) {
        // Blue is the sampled pixel, green its right neighbour and third the pixel below green;
        // third is averaged but not judged here.
        const unsigned char b = p[2 * j], g = p[2 * j + 1];
        blue += b;
        green += g;
        third += q[2 * j + 1];
        greenSat += g == 255 ? 1 : 0;
        blueSat += b == 255 ? 1 : 0;
      }
    }
    count = rows * cols;
  }
  s.sampleCount = count;
  s.blueMean = count != 0 ? static_cast<int32_t>(blue / count) : 0;
  s.greenMean = count != 0 ? static_cast<int32_t>(green / count) : 0;
  s.thirdMean = count != 0 ? static_cast<int32_t>(third / count) : 0;
  // Whole percent, rounded down: with 96 x 128 = 12288 samples, 983 saturated ones give 7 and
  // pass, 984 give 8 and fail.
  s.greenSaturation = count != 0 ? greenSat * 100 / count : 0;
  s.blueSaturation = count != 0 ? blueSat * 100 / count : 0;

  bool ok = false;
  if (s.greenMean < brightnessMin || s.greenMean > brightnessMax) {
    std::printf("\nFrame ACQ: Brightness Check failed(Green), val = %d, Max = %d, Min = %d", s.greenMean,
                brightnessMax, brightnessMin);
  } else if (s.blueMean < brightnessMin || s.blueMean > brightnessMax) {
    std::printf("\nFrame ACQ: Brightness Check failed(Blue), val = %d, Max = %d, Min = %d", s.blueMean,
                brightnessMax, brightnessMin);
  } else if (s.greenSaturation >= saturationLimit) {
    std::printf("\nFrame ACQ: (Green) PD Image Saturated , val = %d >= Thresh = %d", s.greenSaturation,
                saturationLimit);
  } else if (s.blueSaturation >= saturationLimit) {
    std::printf("\nFrame ACQ: (Blue) PD Image Saturated , val = %d >= Thresh = %d", s.blueSaturation,
                saturationLimit);
  } else {
    std::printf("\nTook Frame ACQ: Gmean = %d, Bmean = %d, Max = %d, Min = %d", s.greenMean, s.blueMean,
                brightnessMax, brightnessMin);
    std::printf("\nFrame ACQ: Image accepted");
    ok = true;
  }
  std::fflush(stdout);
  return ok;
}

// Compares the green sums of two frames over one window and refuses a relative difference above 30
// percent. bdiff may be null, and is left untouched when there was nothing to compare.
bool veskPD::Check_Brightness(const unsigned char* frame1, const unsigned char* frame2, uint16_t* bdiff) {
  uint32_t g1 = 0, g2 = 0;
  const int32_t firstRow = brightnessFirstRow, endRow = brightnessEndRow;
  const int32_t firstColumn = brightnessFirstColumn, endColumn = brightnessEndColumn;
  // The window is the record's; one reaching outside the frame sums nothing.
  const bool fits = firstRow >= 0 && firstColumn >= 0 && endRow <= vesk::kFrameRows &&
                    endColumn <= vesk::kRowLength && frame1 != nullptr && frame2 != nullptr;
  if (fits && firstRow < endRow) {
    for (int32_t r = firstRow; r < endRow; r += 2) {
      const unsigned char* a = frame1 + static_cast<long>(r) * vesk::kRowLength;
      const unsigned char* b = frame2 + static_cast<long>(r) * vesk::kRowLength;
      uint32_t s1 = 0, s2 = 0;
      // Starting one column in hits the same green position as Get_Image_Stats: columns 137, 139
      // and so on to 391.
      for (int32_t c = firstColumn + 1; c < endColumn; c += 2) {
        s1 += a[c];
        s2 += b[c];
      }
      g1 += s1;
      g2 += s2;
    }
  }
  if (!fits || firstRow >= endRow || g1 + g2 == 0) {
    std::printf("\n**** Post-ACQ:  Brightness Check Failed:  G1=%d, G2=%d, (G1 + G2 ) == 0 failed.",
                static_cast<int>(g1), static_cast<int>(g2));
    std::fflush(stdout);
    return false;
  }
  // Sums of 1300000 and 700000 give 600000 * 100 / 2000000 = 30, which still passes. Two black
  // frames were turned away above because their sum is the divisor.
  const int32_t diff = std::abs(static_cast<int32_t>(g1) - static_cast<int32_t>(g2)) * 100 /
                       static_cast<int32_t>(g1 + g2);
  if (bdiff != nullptr) *bdiff = static_cast<uint16_t>(diff);
  if (diff > 30) {
    std::printf("\n**** Post-ACQ:  Brightness Check Failed:   (BDiff = %d), *BDiff > 20 ", static_cast<int>(diff));
    std::fflush(stdout);
    return false;
  }
  return true;
}
