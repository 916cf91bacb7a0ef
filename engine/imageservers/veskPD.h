// Finger presence detection of the Quenby line: integer statistics over fixed rectangles of
// raw 528 x 416 Bayer frames, every second row and column, so each sum reads one colour
// position. Sample (r, c) reads the even position (r, c), its odd partner (r + 1, c + 1).
#pragma once

#include <cstdint>

class IXServiceProvider;
class ISensorInstance;
class IBSP;

namespace vesk {
constexpr int32_t kRowLength = 528;
constexpr int32_t kFrameRows = 416;
// Centres whose every region, band and partner pixel lies inside the frame.
constexpr int32_t kMinCentreRow = 46, kMaxCentreRow = 370;
constexpr int32_t kMinCentreColumn = 192, kMaxCentreColumn = 400;
}  // namespace vesk

// Window and results of one exposure frame's statistics.
struct Image_Stats_Type {
  int32_t startColumn;
  int32_t startRow;
  int32_t columns;
  int32_t rows;
  int32_t thirdMean;
  int32_t greenMean;
  int32_t blueMean;
  int32_t greenSaturation;  // percent
  int32_t blueSaturation;   // percent
  int32_t sampleCount;
};

class veskPD {
 public:
  // The instance is where PD_Init finds the board (none without an instance).
  veskPD(IXServiceProvider* provider, ISensorInstance* instance);
  ~veskPD() = default;

  int PD_Init();
  // PD_Init's settings for a placement centred on (row, column), the sensor head's or any.
  void SetPlacement(int32_t row, int32_t column);
  bool Finger_Presence_Detect(const unsigned char* frame);
  bool AreaMetric(const unsigned char* frame);
  bool Check_Position(const unsigned char* frame);
  bool Get_Image_Stats(const unsigned char* frame, Image_Stats_Type* stats);
  bool Check_Brightness(const unsigned char* frame1, const unsigned char* frame2, uint16_t* bdiff);

  // The record, in field order.
  int32_t sampleCount = 0;
  int32_t centreRow = 0;
  int32_t centreColumn = 0;
  int32_t evenSum = 0;
  int32_t oddSum = 0;
  int32_t regionCStartRow = 0, regionCStartColumn = 0;
  int32_t regionAStartRow = 0, regionAStartColumn = 0;
  int32_t regionBStartRow = 0, regionBStartColumn = 0;
  int32_t regionRows = 0, regionColumns = 0;
  int32_t evenMeanA = 0, evenMeanC = 0, evenMeanB = 0;
  int32_t oddMeanA = 0, oddMeanC = 0, oddMeanB = 0;
  int32_t areaThreshold = 0;
  int32_t regionOffset = 0;
  Image_Stats_Type frameStats1{};
  Image_Stats_Type frameStats2{};
  int32_t brightnessMin = 0, brightnessMax = 0;
  int32_t saturationLimit = 0;
  int32_t brightnessWindowColumns = 0, brightnessWindowRows = 0;
  int32_t brightnessFirstColumn = 0, brightnessEndColumn = 0;
  int32_t brightnessFirstRow = 0, brightnessEndRow = 0;
  IBSP* bsp = nullptr;
  int32_t frameRows = 0;
  int32_t rowLength = 0;
  int32_t positionParams[4] = {};
  int32_t upperLeft = 0, upperRight = 0, lowerLeft = 0, lowerRight = 0;
  int32_t thresholdSum = 0, fixed256 = 0, thresholdCount = 0;
  int32_t upperRatio = 0, lowerRatio = 0;
  int32_t fixed96 = 0, fixed2 = 0;
  int32_t positionThreshold = 0;
  IXServiceProvider* provider;

  // Set by PD_Init when the placement keeps every read inside the frame; without it the
  // detector reports no finger and reads nothing.
  bool placementValid = false;

 private:
  bool RegionMeans(const unsigned char* frame, int32_t row, int32_t column, int32_t& even, int32_t& odd);
  bool WindowFits(const Image_Stats_Type& s) const;
  void Log(uint32_t level, const char* text);

  ISensorInstance* m_pInstance;
};
