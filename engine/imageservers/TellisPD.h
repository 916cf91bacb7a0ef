// Finger presence detection of the Tellis line: masks, metrics and the frame comparisons.
// It reads 624 x 400 frames only; any other size gets the failure results unread.
#pragma once

#include <cstdint>

#include "engine/runtime/AppStateObserver.h"

class IXServiceProvider;
class IQuintorProc;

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

  uint32_t FilterDynamicMask(IQuintorProc* proc, unsigned char* mask, uint32_t width, uint32_t height);
  bool Create_Dynamic_Mask_Blue(IQuintorProc* proc, const unsigned char* frame, unsigned char* mask,
                                uint32_t width, uint32_t height, bool filter, ApplicationState& state);
  bool Finger_Presence_Detect(const unsigned char* current, const unsigned char* previous,
                              const unsigned char* mask, uint32_t width, uint32_t height);
  int Get_Num_Freqs(const unsigned char* frame, const unsigned char* mask, uint32_t width,
                    uint32_t height);
  bool Create_Template(const unsigned char* frame, const unsigned char* mask, uint32_t width,
                       uint32_t height);
  uint32_t Count_Number_Of_Freqs();
  // 16 x 16 block in, |round(C (x - 128) C^T)| out.
  void ForwardDCT(const uint16_t* block, uint16_t* coefficients);
  void dct_16x16(const uint16_t* block, unsigned char* entry);
  bool check_Freqs(const unsigned char* frame, const unsigned char* mask, uint32_t width,
                   uint32_t height);
  bool Check_For_Latent(const unsigned char* frame, const unsigned char* mask, uint32_t width,
                        uint32_t height) {
    return check_Freqs(frame, mask, width, height);
  }
  bool Match_Templates();
  int Update_Latent();

  // Where the host's Override_Trigger is read (the command record); none reads 0.
  void SetOverrideSource(const uint16_t* source) { overrideTrigger = source; }

  // The orthonormal 16-point DCT-II matrix, f32 rounding of a_k cos(pi (2n + 1) k / 32).
  static const float (&DCT_Float())[16][16];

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

 private:
  const uint16_t* overrideTrigger = nullptr;
};
