#include "engine/imageservers/TellisPD.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tellis {

bool InsideEllipse(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  const uint32_t dx = x - width / 2;  // wraps for the left half; squares come out the same
  const uint32_t dy = y - height / 2;
  return ((dy * dy * 90000u) >> 2) + ((dx * dx * 36100u) >> 2) < 812250000u;
}

namespace {
bool NativeSize(uint32_t width, uint32_t height) {
  return width == kFrameWidth && height == kFrameHeight;
}
}  // namespace

}  // namespace tellis

int TellisPD::PD_Init() {
  qualityMaxMae = 50;
  qualityMinCorrelation = 70;
  centredRadiusSq = 3000;
  stableMaxMae = 4;
  minMaskArea = 12544;
  minStrongPixels = 1024;
  minColourRatio = 150;
  minFrequencies = 15;
  similarityThreshold = 0.25f;
  peakFactor = 0.9f;
  std::memset(templ, 0, sizeof(templ));
  std::memset(latentTemplate, 0, sizeof(latentTemplate));
  return 1;
}

int TellisPD::Create_Static_Mask(unsigned char* mask, uint32_t width, uint32_t height) {
  if (mask == nullptr) return 1;
  std::memset(mask, 0, static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y + 1 < height; y += 2) {
    for (uint32_t x = 0; x + 1 < width; x += 2) {
      if (!tellis::InsideEllipse(x, y, width, height)) continue;
      unsigned char* p = mask + static_cast<size_t>(y) * width + x;
      p[0] = p[1] = p[width] = p[width + 1] = 1;
    }
  }
  return 1;
}

bool TellisPD::Finger_Metrics(const unsigned char* frame, const unsigned char* mask,
                              uint32_t width, uint32_t height, int& count, int& saturated,
                              int minMean, int maxSaturatedPercent) {
  count = 0;
  saturated = 0;
  if (frame == nullptr || mask == nullptr || !tellis::NativeSize(width, height)) return false;
  // Mask byte i + 1 selects frame byte i, as the line has always read it.
  const uint32_t n = width * height;
  int64_t sum = 0;
  for (uint32_t i = 1; i + 2 <= n; ++i) {
    if (mask[i + 1] == 0) continue;
    ++count;
    sum += frame[i];
    if (frame[i] == 255) ++saturated;
  }
  if (count == 0) return false;
  if (saturated * 100 / count > maxSaturatedPercent) {
    std::printf("\n Image Saturated %4.2f percent", static_cast<double>(saturated * 1000 / count) / 10);
    return false;
  }
  const int mean = static_cast<int>(sum / count);
  if (mean < minMean) {
    std::printf("\n Image Dim %d < %d", mean, minMean);
    return false;
  }
  return true;
}

void TellisPD::Get_MAE(const unsigned char* a, const unsigned char* b, uint32_t& mae,
                       uint32_t& correlation, uint32_t width, uint32_t height) {
  mae = correlation = 2147483647u;
  if (a == nullptr || b == nullptr || !tellis::NativeSize(width, height)) return;
  constexpr int kRows = 96, kCols = 128, kSamples = kRows * kCols;
  const uint32_t y0 = height / 2 - 96, x0 = width / 2 - 128;
  int64_t sumA = 0, sumB = 0, sumAbs = 0;
  for (int r = 0; r < kRows; ++r) {
    const size_t row = static_cast<size_t>(y0 + 2 * r) * width;
    for (int c = 0; c < kCols; ++c) {
      const int va = a[row + x0 + 2 * c], vb = b[row + x0 + 2 * c];
      sumA += va;
      sumB += vb;
      sumAbs += std::abs(va - vb);
    }
  }
  const int meanA = static_cast<int>(sumA / kSamples), meanB = static_cast<int>(sumB / kSamples);
  mae = static_cast<uint32_t>(sumAbs / kSamples);
  int32_t sxx = 0, syy = 0, sxy = 0;
  for (int r = 0; r < kRows; ++r) {
    const size_t row = static_cast<size_t>(y0 + 2 * r) * width;
    for (int c = 0; c < kCols; ++c) {
      const int da = a[row + x0 + 2 * c] - meanA, db = b[row + x0 + 2 * c] - meanB;
      sxx += da * da;
      syy += db * db;
      sxy += da * db;
    }
  }
  if (sxx < 1 || syy < 1) {
    correlation = 0;
    return;
  }
  const float r = static_cast<float>(sxy) /
                  std::sqrt(static_cast<float>(sxx) * static_cast<float>(syy));
  correlation = static_cast<uint32_t>(r * r * 100.0f);
}

bool TellisPD::Finger_Quality(const unsigned char* a, const unsigned char* b, uint32_t width,
                              uint32_t height) {
  uint32_t mae = 0, correlation = 0;
  Get_MAE(a, b, mae, correlation, width, height);
  return mae <= qualityMaxMae && correlation >= qualityMinCorrelation;
}
