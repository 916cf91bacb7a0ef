#include "engine/formation/KALQBReconstruct.h"

#include <cstddef>
#include <cstring>

#include "engine/formation/KALQBKernels.h"
#include "engine/imgmath/QFXPool.h"

using namespace kalqb;

namespace {

constexpr int kC2qScale = 23170;  // 1 / sqrt(2) in Q15
constexpr int kMaxTaps = 64;
constexpr size_t kTableRoom = 21 + 42;  // 3 * m/2 and 3 * m for 14 taps

bool GoodInterpTaps(int m) { return m >= 2 && m <= kMaxTaps && m % 2 == 0 && (m / 2) % 2 == 1; }

// Edge tables and reversed taps, written once by the calling thread before the stages.
void LayTables(short* tables, const short* low, const short* high, int m) {
  iKAMakeSpecialIdx(m, tables, tables + 3 * m / 2);
  short* rev = tables + kTableRoom;
  for (int j = 0; j < m; ++j) rev[j] = low[m - 1 - j];
  if (high)
    for (int j = 0; j < m; ++j) rev[m + j] = high[m - 1 - j];
}

}  // namespace

int iKALQBLevelN(const short* lowpass, const short* yhReal, const short* yhImag, int w, int h,
                 const short* lowTaps, const short* highTaps, int tapCount, short* output, short* scratch) {
  if (!output || !scratch || !lowTaps || !highTaps || !GoodInterpTaps(tapCount) || w < 12 || h < 12 ||
      w % 2 != 0 || h % 2 != 0 || tapCount > 14)
    return -1;
  const size_t wh = static_cast<size_t>(w) * h;
  const int m = tapCount;
  const bool bands = yhReal && yhImag;

  if (!bands) {
    if (!lowpass) {
      std::memset(output, 0, 4 * wh * sizeof(short));
      return 0;
    }
    short* rows = scratch;  // 2w lines of h
    short* tables = scratch + 2 * wh;
    LayTables(tables, lowTaps, nullptr, m);
    const short* left = tables;
    const short* right = tables + 3 * m / 2;
    short taskScratch[2 * kMaxTaps];
    for (int r = 0; r < h; ++r)
      colifilt_trans(lowpass + static_cast<size_t>(r) * w, w, h, lowTaps, m, left, right, rows + r, taskScratch, 0);
    for (int c = 0; c < 2 * w; ++c)
      colifilt_trans(rows + static_cast<size_t>(c) * h, h, 2 * w, lowTaps, m, left, right, output + c,
                     taskScratch, 0);
    return 0;
  }

  short* A = scratch;
  short* B = A + wh;
  short* C = B + wh;
  short* D = C + 2 * wh;
  short* tables = D + 2 * wh;
  LayTables(tables, lowTaps, highTaps, m);
  const short* left = tables;
  const short* right = tables + 3 * m / 2;
  const size_t band = wh / 4;
  auto re = [&](int b) { return yhReal + b * band; };
  auto im = [&](int b) { return yhImag + b * band; };

  c2q(re(0), im(0), re(5), im(5), w, h, B, kC2qScale, kC2qScale);
  QFX::RunOnPool(0, h, [&](unsigned, int first, int end) {
    short taskScratch[2 * kMaxTaps];
    for (int r = first; r < end; ++r) {
      const size_t row = static_cast<size_t>(r) * w;
      if (lowpass)
        colifilt2_trans(lowpass + row, B + row, w, h, lowTaps, highTaps, m, left, right, C + r, taskScratch);
      else
        colifilt_trans(B + row, w, h, highTaps, m, left, right, C + r, taskScratch, 1);
    }
  });
  c2q(re(2), im(2), re(3), im(3), w, h, B, kC2qScale, kC2qScale);
  c2q(re(1), im(1), re(4), im(4), w, h, A, kC2qScale, kC2qScale);
  QFX::RunOnPool(0, h, [&](unsigned, int first, int end) {
    short taskScratch[2 * kMaxTaps];
    for (int r = first; r < end; ++r) {
      const size_t row = static_cast<size_t>(r) * w;
      colifilt2_trans(B + row, A + row, w, h, lowTaps, highTaps, m, left, right, D + r, taskScratch);
    }
  });
  QFX::RunOnPool(0, 2 * w, [&](unsigned, int first, int end) {
    short taskScratch[2 * kMaxTaps];
    for (int c = first; c < end; ++c) {
      const size_t line = static_cast<size_t>(c) * h;
      colifilt2_trans(C + line, D + line, h, 2 * w, lowTaps, highTaps, m, left, right, output + c, taskScratch);
    }
  });
  return 0;
}

int iKALQBLevel1(const short* lowpass, int w, int h, const short* lowTaps, int lowCount, const short*, int,
                 short* output, short* scratch) {
  if (!lowpass || !output || !scratch || !lowTaps || w <= 0 || h <= 0 || lowCount < 1 || lowCount % 2 == 0 ||
      lowCount > kMaxTaps)
    return -1;
  QFX::RunOnPool(0, h, [&](unsigned, int first, int end) {
    short table[3 * kMaxTaps + 30];
    for (int r = first; r < end; ++r)
      colfilter_trans(lowpass + static_cast<size_t>(r) * w, w, h, lowTaps, lowCount, scratch + r, table);
  });
  QFX::RunOnPool(0, w, [&](unsigned, int first, int end) {
    short table[3 * kMaxTaps + 30];
    for (int c = first; c < end; ++c)
      colfilter_trans(scratch + static_cast<size_t>(c) * h, h, w, lowTaps, lowCount, output + c, table);
  });
  return 0;
}

int KALQBReconstruct(const short* yl, const short* yhReal, const short* yhImag, int startLevel, int levelCount,
                     int W, int H, short* output, short* scratch) {
  if (levelCount <= 0) return -1;
  if (levelCount != 3 || (startLevel != levelCount && startLevel != levelCount - 1) || !output || !scratch ||
      (!yhReal) != (!yhImag) || W < 48 || H < 48 || W % 8 != 0 || H % 8 != 0 || W > (1 << 15) || H > (1 << 15))
    return -1;
  const size_t WH = static_cast<size_t>(W) * H;
  short* lo2 = scratch + 2 * WH + 70;
  short* lo1 = lo2 + WH / 4;
  const bool bands = yhReal != nullptr;
  const size_t level3Offset = startLevel == levelCount ? 0 : 6 * (WH / 16);
  const bool level2Bands = bands && startLevel == levelCount - 1;

  if (iKALQBLevelN(yl, bands ? yhReal + level3Offset : nullptr, bands ? yhImag + level3Offset : nullptr, W / 4,
                   H / 4, pQshiftbG0b, pQshiftbG1b, kQshiftTaps, lo2, scratch) != 0)
    return -2;
  if (iKALQBLevelN(lo2, level2Bands ? yhReal : nullptr, level2Bands ? yhImag : nullptr, W / 2, H / 2, pQshiftbG0b,
                   pQshiftbG1b, kQshiftTaps, lo1, scratch) != 0)
    return -2;
  if (iKALQBLevel1(lo1, W, H, pLegallG0o, 3, pLegallG1o, 5, output, scratch) != 0) return -2;
  return 0;
}
