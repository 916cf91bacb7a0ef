/*
 * Decides from 624 x 400 frames whether a finger is present and steady, and whether the ridge
 * pattern matches a remembered one. PD_Init must run first, since the limits start at zero.
 * Create_Dynamic_Mask_Blue marks the finger and leaves its centroid offset in offsetX and offsetY,
 * which Finger_Presence_Detect reads for a later verdict. Both the presence check and the latent
 * check go through Create_Template, which replaces templ with the dominant DCT frequencies of each
 * block. Update_Latent stores the current templ, and check_Freqs compares a new frame with that
 * stored copy.
 */
#include "engine/imageservers/TellisPD.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/imageservers/IQuintorProc.h"
#include "engine/runtime/IXServiceProvider.h"

namespace tellis {

// Both sides of the ellipse equation are multiplied by 300^2 * 190^2 and quartered so that the sum
// fits 32 bits: 90000 * 36100 / 4 = 812250000. The products hold for a vertical distance up to 218
// and a horizontal one up to 344; a 624 x 400 frame needs 200 and 312.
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
  // Compared with 100 r^2 and not with r, so 70 asks for a correlation of about 0.84.
  qualityMinCorrelation = 70;
  // Squared pixels: a centroid up to about 54 pixels from the frame centre counts as centred.
  centredRadiusSq = 3000;
  stableMaxMae = 4;
  // Counted in 2 x 2 cells, as is minStrongPixels, so this is 50176 pixels of mask.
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

// The top left pixel of each 2 x 2 cell decides for all four, so the mask is uniform within a
// cell. With an odd width or height the last column or row stays 0.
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
  // Both outputs are reset before any check, and they keep the real counts when the frame is then
  // refused as saturated or dim.
  count = 0;
  saturated = 0;
  if (frame == nullptr || mask == nullptr || !tellis::NativeSize(width, height)) return false;
  // Mask byte i + 1 selects frame byte i, as the line has always read it.
  const uint32_t n = width * height;
  int64_t sum = 0;
  // The bounds keep mask[i + 1] inside the buffer: the last i is n - 2, which reads mask byte n -
  // 1.
  for (uint32_t i = 1; i + 2 <= n; ++i) {
    if (mask[i + 1] == 0) continue;
    ++count;
    sum += frame[i];
    if (frame[i] == 255) ++saturated;
  }
  if (count == 0) return false;
  // Integer division drops the fraction, so with a limit of 5 a share of 5.9 percent still passes
  // and 6 percent fails.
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
  // Bad input leaves both outputs at the largest int. That also looks like a high correlation, so
  // a caller has to test mae as well, as Finger_Quality does.
  mae = correlation = 2147483647u;
  if (a == nullptr || b == nullptr || !tellis::NativeSize(width, height)) return;
  constexpr int kRows = 96, kCols = 128, kSamples = kRows * kCols;
  // The window is the central 256 x 192 pixels, read at every second row and column, which gives
  // 12288 samples. In a 624 x 400 frame it starts at column 184, row 104.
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
  // 32 bits are enough: 12288 samples of at most 255^2 add up to about 799 million.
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
  // A flat image has no variance; it gets correlation 0 instead of a division by zero.
  if (sxx < 1 || syy < 1) {
    correlation = 0;
    return;
  }
  const float r = static_cast<float>(sxy) /
                  std::sqrt(static_cast<float>(sxx) * static_cast<float>(syy));
  // Squaring drops the sign of r, and the cast truncates: r = 0.84 gives 70.
  correlation = static_cast<uint32_t>(r * r * 100.0f);
}

bool TellisPD::Finger_Quality(const unsigned char* a, const unsigned char* b, uint32_t width,
                              uint32_t height) {
  uint32_t mae = 0, correlation = 0;
  Get_MAE(a, b, mae, correlation, width, height);
  return mae <= qualityMaxMae && correlation >= qualityMinCorrelation;
}

namespace {

struct DctTable {
  float c[16][16];
  DctTable() {
    const double pi = 3.14159265358979323846;
    for (int k = 0; k < 16; ++k)
      for (int n = 0; n < 16; ++n) {
        const double a = k == 0 ? 0.25 : std::sqrt(2.0 / 16.0);
        c[k][n] = static_cast<float>(a * std::cos(pi * (2 * n + 1) * k / 32.0));
      }
  }
};

// The table is built on the first call and shared afterwards; initialisation of a function-local
// static is thread safe.
const DctTable& Table() {
  static const DctTable table;
  return table;
}

}  // namespace

const float (&TellisPD::DCT_Float())[16][16] { return Table().c; }

// Filters the mask in place. Without a processing object the mask stays as it is and the result is
// 0.
uint32_t TellisPD::FilterDynamicMask(IQuintorProc* proc, unsigned char* mask, uint32_t width,
                                     uint32_t height) {
  uint32_t count = 0;
  if (proc != nullptr) proc->FilterMask(mask, mask, width, height, 4, count);
  return count;
}

bool TellisPD::Create_Dynamic_Mask_Blue(IQuintorProc* proc, const unsigned char* frame,
                                        unsigned char* mask, uint32_t width, uint32_t height,
                                        bool filter, ApplicationState& state) {
  if (frame == nullptr || mask == nullptr || !tellis::NativeSize(width, height)) return false;
  std::memset(mask, 0, static_cast<size_t>(width) * height);
  // The host's override skips detection: the static ellipse becomes the mask, and offsetX and
  // offsetY keep the values of an earlier frame.
  if (overrideTrigger != nullptr && *overrideTrigger == 1) {
    Create_Static_Mask(mask, width, height);
    state = static_cast<ApplicationState>(18);
    return true;
  }
  uint32_t count = 0, strong = 0;
  uint64_t rowSum = 0, colSum = 0;
  for (uint32_t y = 0; y + 1 < height; y += 2) {
    for (uint32_t x = 0; x + 1 < width; x += 2) {
      if (!tellis::InsideEllipse(x, y, width, height)) continue;
      const size_t i = static_cast<size_t>(y) * width + x;
      // The signal is the brightness drop from a pixel to the one directly below it, sampled on
      // even rows and columns. A drop above 25 marks the cell, one above 79 also counts as strong.
      const int d = static_cast<int>(frame[i]) - static_cast<int>(frame[i + width]);
      if (d <= 25) continue;
      mask[i] = mask[i + 1] = mask[i + width] = mask[i + width + 1] = 1;
      ++count;
      rowSum += y;
      colSum += x;
      if (d > 79) ++strong;
    }
  }
  auto countMarked = [&]() {
    uint32_t n = 0;
    for (uint32_t y = 0; y < height; y += 2)
      for (uint32_t x = 0; x < width; x += 2) n += mask[static_cast<size_t>(y) * width + x] != 0;
    return n;
  };
  uint32_t marked = countMarked();
  // Filtering runs only on a mask that is already large enough, and the area is counted again
  // because the filter can remove cells.
  if (filter && marked > minMaskArea) {
    FilterDynamicMask(proc, mask, width, height);
    marked = countMarked();
  }
  // Nothing marked: leave before the divisions by count, with state and the offsets untouched.
  if (count == 0) return false;
  // Centre minus centroid, taken over the cells before filtering. A centroid in row 150 of 400
  // gives offsetY = 50, so positive means the finger lies above or left of the centre.
  offsetY = static_cast<int32_t>(height / 2) - static_cast<int32_t>(rowSum / count);
  offsetX = static_cast<int32_t>(width / 2) - static_cast<int32_t>(colSum / count);
  state = static_cast<ApplicationState>(18);
  if (marked <= minMaskArea) return false;
  const int32_t dy = offsetY, dx = offsetX;
  // With both offsets non-zero, the larger one picks the axis and its sign the code. For dy = 60
  // and dx = 20 the vertical one wins and gives 14; dy = -60 gives 13.
  int hint;
  if (dy > 0 && dx > 0)
    hint = dy <= dx ? 16 : 14;
  else if (dy < 0 && dx > 0)
    hint = dx >= -dy ? 16 : 13;
  else if (dy > 0 && dx < 0)
    hint = dy > -dx ? 14 : 15;
  else
    hint = std::abs(dy) > std::abs(dx) ? 13 : 15;
  state = static_cast<ApplicationState>(hint);
  // A centred finger replaces the directional code: 40^2 + 10^2 = 1700 is within 3000, 60^2 + 20^2
  // = 4000 is not.
  if (static_cast<uint32_t>(dx * dx + dy * dy) <= centredRadiusSq)
    state = static_cast<ApplicationState>(17);
  // The state has been set by now, so a caller gets a placement code even when too few strong
  // cells make the result false.
  return strong > minStrongPixels;
}

// Needs the offsets that Create_Dynamic_Mask_Blue left for the current frame. A true result takes
// a high column ratio, a centred finger, little change since the previous frame and enough ridge
// frequencies.
bool TellisPD::Finger_Presence_Detect(const unsigned char* current, const unsigned char* previous,
                                      const unsigned char* mask, uint32_t width, uint32_t height) {
  if (current == nullptr || previous == nullptr || mask == nullptr || !tellis::NativeSize(width, height))
    return false;
  uint64_t first = 0, second = 0;
  // The central 160 x 96 pixels, on even rows: first adds up the even columns and second the odd
  // column to the right of each. A ratio of 150 means the even ones are 1.5 times as bright.
  const uint32_t x0 = width / 2 - 80, y0 = height / 2 - 48;
  for (uint32_t y = y0; y < y0 + 96; y += 2)
    for (uint32_t x = x0; x < x0 + 160; x += 2) {
      first += current[static_cast<size_t>(y) * width + x];
      second += current[static_cast<size_t>(y) * width + x + 1];
    }
  const uint64_t ratio = second == 0 ? 0 : first * 100 / second;
  const bool centred = static_cast<uint32_t>(offsetX * offsetX + offsetY * offsetY) <= centredRadiusSq;
  uint32_t mae = 0, correlation = 0;
  Get_MAE(previous, current, mae, correlation, width, height);
  const bool stable = mae <= stableMaxMae;
  // The template is built only when the other tests pass, so templ is left alone on this exit and
  // rewritten by the call below.
  if (ratio < minColourRatio || !centred || !stable) return false;
  return Get_Num_Freqs(current, mask, width, height) > static_cast<int>(minFrequencies);
}

int TellisPD::Get_Num_Freqs(const unsigned char* frame, const unsigned char* mask, uint32_t width,
                            uint32_t height) {
  if (frame == nullptr || mask == nullptr || !tellis::NativeSize(width, height)) return 0;
  // A copy is trimmed so that the caller's mask survives. Rows 128 to 271 and columns 256 to 495
  // remain, room for 4 x 7 whole blocks of 32 pixels and so for at most 140 frequencies.
  std::vector<unsigned char> trimmed(mask, mask + static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    unsigned char* row = trimmed.data() + static_cast<size_t>(y) * width;
    if (y < 128 || y >= height - 128) {
      std::memset(row, 0, width);
      continue;
    }
    std::memset(row, 0, 256);
    std::memset(row + width - 128, 0, 128);
  }
  if (!Create_Template(frame, trimmed.data(), width, height)) return 0;
  return static_cast<int>(Count_Number_Of_Freqs());
}

bool TellisPD::Create_Template(const unsigned char* frame, const unsigned char* mask,
                               uint32_t width, uint32_t height) {
  // Cleared before the checks, so a refused frame leaves an empty template and not the previous
  // one.
  std::memset(templ, 0, sizeof(templ));
  if (frame == nullptr || mask == nullptr || !tellis::NativeSize(width, height)) return false;
  frameWidth = width;
  frameHeight = height;
  framePixels = width * height;
  // Grid sizes are in halved pixels, rounded down to whole blocks: 624 x 400 gives 304 x 192,
  // which is 19 x 12 = 228 blocks of the 260 entries.
  gridWidth = width / 2 - (width / 2) % 16;
  gridHeight = height / 2 - (height / 2) % 16;
  uint32_t k = 0;
  uint16_t block[256];
  for (uint32_t by = 0; by + 16 <= gridHeight; by += 16) {
    for (uint32_t bx = 0; bx + 16 <= gridWidth; bx += 16, ++k) {
      if (k >= kTemplateEntries) return true;
      uint32_t maskSum = 0;
      for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
          const size_t i = static_cast<size_t>(2 * (by + y)) * width + 2 * (bx + x);
          block[y * 16 + x] = static_cast<uint16_t>(frame[i] + frame[i + 1] + frame[i + width] +
                                                    frame[i + width + 1]);
          maskSum += mask[i] + mask[i + 1] + mask[i + width] + mask[i + width + 1];
        }
      // Only a block whose 1024 mask bytes are all 1 is transformed. A skipped block still uses up
      // its index k, so an entry stands for the same place in each template, which Match_Templates
      // relies on.
      if (maskSum == 1024) dct_16x16(block, templ[k]);
    }
  }
  return true;
}

// Zero bytes are padding, so the non-zero ones are the stored frequencies.
uint32_t TellisPD::Count_Number_Of_Freqs() {
  uint32_t n = 0;
  for (const auto& e : templ)
    for (unsigned char b : e) n += b != 0;
  return n;
}

void TellisPD::ForwardDCT(const uint16_t* block, uint16_t* coefficients) {
  const auto& c = DCT_Float();
  double tmp[16][16];  // C (x - 128), then times C^T
  for (int k = 0; k < 16; ++k)
    for (int m = 0; m < 16; ++m) {
      double s = 0;
      // Taking 128 off each sample shifts the constant term alone, and dct_16x16 discards that
      // one.
      for (int n = 0; n < 16; ++n) s += static_cast<double>(c[k][n]) * (static_cast<double>(block[n * 16 + m]) - 128.0);
      tmp[k][m] = s;
    }
  for (int k = 0; k < 16; ++k)
    for (int l = 0; l < 16; ++l) {
      double s = 0;
      for (int m = 0; m < 16; ++m) s += tmp[k][m] * static_cast<double>(c[l][m]);
      const double r = std::fabs(std::round(s));  // std::round: half away from zero
      coefficients[k * 16 + l] = static_cast<uint16_t>(std::min(r, 65535.0));
    }
}

void TellisPD::dct_16x16(const uint16_t* block, unsigned char* entry) {
  uint16_t coeff[256];
  ForwardDCT(block, coeff);
  // The four lowest coefficients carry brightness and slow shading, which would otherwise set the
  // peak.
  coeff[0] = coeff[1] = coeff[16] = coeff[17] = 0;
  const uint16_t peak = *std::max_element(coeff, coeff + 256);
  const float threshold = static_cast<float>(peak) * peakFactor;
  unsigned char found[5];
  int n = 0;
  std::memset(entry, 0, 6);
  for (int i = 0; i < 256; ++i) {
    // With a peak of 200, coefficients from 180 up are kept. In a flat block the peak is 0, all
    // 256 pass, and the sixth one ends the loop with the entry still empty.
    if (static_cast<float>(coeff[i]) < threshold) continue;
    if (n == 5) return;  // a sixth: no clear frequencies
    found[n++] = static_cast<unsigned char>(i);
  }
  // At most five of the six bytes are filled. An index is 16 * row + column, so 35 is row 2,
  // column 3.
  std::memcpy(entry, found, static_cast<size_t>(n));
}

bool TellisPD::check_Freqs(const unsigned char* frame, const unsigned char* mask, uint32_t width,
                           uint32_t height) {
  latentStart = provider != nullptr ? provider->GetTime() : 0;
  // A frame that yields no template is reported as a match, and latentTime keeps its earlier
  // value.
  if (!Create_Template(frame, mask, width, height)) return true;
  const bool result = Match_Templates();
  latentTime = provider != nullptr ? provider->GetDurationMS(latentStart) : 0;
  return result;
}

// Similarity is shared frequencies over all distinct ones, block by block. If one block holds 18,
// 34, 50 and its counterpart 34, 50, 66, that is 2 of 4, or 0.5, and passes the limit of 0.25.
bool TellisPD::Match_Templates() {
  uint32_t unionSize = 0, intersection = 0;
  for (uint32_t e = 0; e < kTemplateEntries; ++e) {
    bool inA[256] = {}, inB[256] = {};
    for (int j = 0; j < 6; ++j) {
      inA[templ[e][j]] = true;
      inB[latentTemplate[e][j]] = true;
    }
    // Starts at 1 because index 0 is the padding of short entries and would count as common to
    // both.
    for (int i = 1; i < 256; ++i) {
      unionSize += (inA[i] || inB[i]) ? 1 : 0;
      intersection += (inA[i] && inB[i]) ? 1 : 0;
    }
  }
  // Two empty templates score 0, so they do not match.
  similarity = unionSize == 0 ? 0.0f : static_cast<float>(intersection) / static_cast<float>(unionSize);
  return similarity >= similarityThreshold;
}

// Stores whatever the latest Create_Template left, including a trimmed one from Get_Num_Freqs, so
// call it before another frame is analysed.
int TellisPD::Update_Latent() {
  std::memcpy(latentTemplate, templ, sizeof(templ));
  return 1;
}
