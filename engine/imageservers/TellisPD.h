// Finger presence detection of the Tellis line: masks, metrics and the frame comparisons.
// It reads 624 x 400 frames only; any other size gets the failure results unread.
#pragma once

#include <cstdint>

class IXServiceProvider;

namespace tellis {
constexpr uint32_t kFrameWidth = 624;
constexpr uint32_t kFrameHeight = 400;
// The mask ellipse: dx^2/300^2 + dy^2/190^2 < 1 about the frame centre, in 32-bit unsigned
// arithmetic as the line has always computed it.
bool InsideEllipse(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
}  // namespace tellis

class TellisPD {
 public:
  explicit TellisPD(IXServiceProvider* provider) : provider(provider) {}

  int PD_Init();
  int Create_Static_Mask(unsigned char* mask, uint32_t width, uint32_t height);
  bool Finger_Metrics(const unsigned char* frame, const unsigned char* mask, uint32_t width,
                      uint32_t height, int& count, int& saturated, int minMean,
                      int maxSaturatedPercent);
  void Get_MAE(const unsigned char* a, const unsigned char* b, uint32_t& mae,
               uint32_t& correlation, uint32_t width, uint32_t height);
  bool Finger_Quality(const unsigned char* a, const unsigned char* b, uint32_t width,
                      uint32_t height);

  static constexpr uint32_t kTemplateEntries = 260;

  IXServiceProvider* provider;
  int32_t offsetY = 0, offsetX = 0;
  uint32_t qualityMaxMae = 0;
  uint32_t qualityMinCorrelation = 0;
  uint32_t centredRadiusSq = 0;
  uint32_t stableMaxMae = 0;
  uint32_t minMaskArea = 0;
  uint32_t minStrongPixels = 0;
  uint32_t minColourRatio = 0;
  uint32_t minFrequencies = 0;
  uint32_t latentStart = 0, latentTime = 0;
  unsigned char templ[kTemplateEntries][6] = {};
  unsigned char latentTemplate[kTemplateEntries][6] = {};
  uint32_t gridWidth = 0, gridHeight = 0;
  uint32_t frameHeight = 0, frameWidth = 0, framePixels = 0;
  float similarity = 0.0f;
  float similarityThreshold = 0.0f;
  float peakFactor = 0.0f;
};
